#include <core/exception>

TrelmException::~TrelmException() = default;

const char* TrelmException::what() const noexcept
{
    return "TrelmException";
}

void TrelmException::raise() const
{
    throw *this;
}

TrelmException* TrelmException::clone() const
{
    return new TrelmException(*this);
}

// clang-tidy takes the member initialiser below for an exception object that
// is built and never thrown; it is a member.
TrelmUnhandledException::TrelmUnhandledException(std::exception_ptr exception) noexcept
    : m_exception(std::move(exception)) // NOLINT(bugprone-throw-keyword-missing)
{
}

TrelmUnhandledException::~TrelmUnhandledException() = default;

const char* TrelmUnhandledException::what() const noexcept
{
    // The message of the carried exception lives as long as the exception
    // object, which m_exception keeps alive; so the pointer stays valid for
    // as long as *this does. Rethrowing is the only portable way to reach it.
    if (m_exception) {
        try {
            std::rethrow_exception(m_exception);
        } catch (const std::exception& carried) {
            return carried.what();
        } catch (...) {
        }
    }
    return "TrelmUnhandledException: an exception not derived from std::exception";
}

void TrelmUnhandledException::raise() const
{
    throw *this;
}

TrelmUnhandledException* TrelmUnhandledException::clone() const
{
    return new TrelmUnhandledException(*this);
}

namespace TrelmPrivate {

ExceptionStore::~ExceptionStore() = default;

void ExceptionStore::setException(const TrelmException& exception)
{
    // Clone first: if that throws, the store keeps what it had.
    m_exception.reset(exception.clone());
}

void ExceptionStore::throwPossibleException() const
{
    if (!m_exception)
        return;
    if (const auto* unhandled = dynamic_cast<const TrelmUnhandledException*>(m_exception.get());
        unhandled && unhandled->exception())
        std::rethrow_exception(unhandled->exception());
    m_exception->raise();
}

} // namespace TrelmPrivate
