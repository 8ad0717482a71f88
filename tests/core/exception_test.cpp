/*
 * Checks how exceptions are copied, rethrown and stored so that they outlive the scope that
 * created them. The tests go from clone() and raise() on one exception, through the message of
 * TrelmUnhandledException, to ExceptionStore, which keeps a clone and rethrows it.
 * TrackedException carries a code that identifies a copy and a shared instance count that proves
 * its release, while UncloneableException makes the copying step fail. The count is static and not
 * reset between tests, so a test that reads it relies on earlier instances having been destroyed.
 */
#include <core/exception>

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

using TrelmPrivate::ExceptionStore;

namespace {

// Counts its live instances, so that a test sees copies being freed.
class TrackedException : public TrelmException
{
public:
    explicit TrackedException(int code) : m_code(code) { ++live; }
    // Copies have to be counted by hand: clone() and the throw in raise() both go through this
    // constructor, and an implicit one would skip the increment while the destructor still
    // decrements, leaving `live` too low.
    TrackedException(const TrackedException& other) : TrelmException(other), m_code(other.m_code)
    {
        ++live;
    }
    ~TrackedException() override { --live; }

    int code() const { return m_code; }
    // A throw expression copies by static type, so this line throws a TrackedException only
    // because it stands in this class; the same line inherited from the base would slice.
    void raise() const override { throw *this; }
    TrackedException* clone() const override { return new TrackedException(*this); }

    // A plain int without synchronisation, so instances may be created and destroyed on one thread
    // at a time only.
    static inline int live = 0;

private:
    int m_code;
};

// A clone() that fails as an allocation would.
class UncloneableException : public TrelmException
{
public:
    void raise() const override { throw *this; }
    UncloneableException* clone() const override { throw std::bad_alloc(); }
};

// Derived without overriding raise() and clone().
class PlainDerived : public TrelmException
{
};

// The dynamic type's name, which a failed comparison prints.
std::string dynamicType(const TrelmException& e)
{
    // The reference is to a polymorphic type, so typeid looks at the object and not at the
    // declared type. The spelling of the name depends on the implementation, hence the comparisons
    // with other typeid names and not with literals.
    return typeid(e).name();
}

// ---------------------------------------------------------------------------
// clone() and raise().

TEST(Exception, CloneAndRaiseKeepTheDynamicType)
{
    {
        const TrackedException original(42);
        const TrelmException& base = original;

        // The caller owns what clone() returns. Deleting it through the base pointer also runs
        // ~TrackedException(), which the count after this scope depends on.
        const std::unique_ptr<TrelmException> copy(base.clone());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(dynamicType(*copy), typeid(TrackedException).name());
        EXPECT_EQ(static_cast<TrackedException&>(*copy).code(), 42);

        try {
            base.raise();
            ADD_FAILURE() << "raise() threw nothing";
        } catch (const TrackedException& e) {
            EXPECT_EQ(e.code(), 42);
            EXPECT_NE(&e, &original) << "raise() throws a copy";
        }
    }
    EXPECT_EQ(TrackedException::live, 0);

    // The base and the carrier of foreign exceptions do the same for
    // themselves.
    const TrelmUnhandledException unhandled(std::make_exception_ptr(5));
    const TrelmException& base = unhandled;
    const std::unique_ptr<TrelmException> copy(base.clone());
    EXPECT_EQ(dynamicType(*copy), typeid(TrelmUnhandledException).name());
    // Two exception_ptr values are equal only when they refer to the same exception object, so
    // this shows that the clone shares the carried exception and does not merely hold another 5.
    EXPECT_EQ(static_cast<TrelmUnhandledException&>(*copy).exception(), unhandled.exception());
    EXPECT_THROW(base.raise(), TrelmUnhandledException);
    EXPECT_EQ(dynamicType(*std::unique_ptr<TrelmException>(TrelmException().clone())),
              typeid(TrelmException).name());

    // Without the overrides, an exception travels as its nearest base that
    // has them.
    const PlainDerived plain;
    EXPECT_EQ(dynamicType(*std::unique_ptr<TrelmException>(plain.clone())),
              typeid(TrelmException).name());
}

TEST(Exception, IsCopyableAndAStdException)
{
    const TrelmException a;
    TrelmException b = a;
    b = a;
    const std::exception& asStd = b;
    EXPECT_NE(asStd.what(), nullptr);
    EXPECT_NE(std::string(asStd.what()), "");
}

// ---------------------------------------------------------------------------
// TrelmUnhandledException::what().

TEST(UnhandledException, WhatIsTheCarriedMessage)
{
    TrelmUnhandledException copy;
    {
        const TrelmUnhandledException original(
            std::make_exception_ptr(std::runtime_error("out of widgets")));
        EXPECT_STREQ(original.what(), "out of widgets");
        copy = original;
    }
    // The copy shares the carried exception, which outlives the original.
    EXPECT_STREQ(copy.what(), "out of widgets");
    EXPECT_STREQ(copy.what(), "out of widgets") << "what() is repeatable";

    // Without a std::exception inside there is no message to forward, but
    // still a message.
    for (const TrelmUnhandledException& other :
         {TrelmUnhandledException(std::make_exception_ptr(17)), TrelmUnhandledException()}) {
        ASSERT_NE(other.what(), nullptr);
        EXPECT_NE(std::string(other.what()), "");
    }
}

// ---------------------------------------------------------------------------
// ExceptionStore.

TEST(ExceptionStore, EmptyStoreThrowsNothing)
{
    const ExceptionStore store;
    EXPECT_FALSE(store.hasException());
    EXPECT_EQ(store.exception(), nullptr);
    EXPECT_NO_THROW(store.throwPossibleException());
}

TEST(ExceptionStore, KeepsACloneReplacesAndFrees)
{
    {
        ExceptionStore store;
        {
            const TrackedException first(1);
            store.setException(first);
            EXPECT_EQ(TrackedException::live, 2) << "the store keeps its own copy";
        }
        EXPECT_EQ(TrackedException::live, 1);
        ASSERT_TRUE(store.hasException());

        // The temporary dies at the end of this statement. Of the old copy, the temporary and its
        // clone, only the clone may be left, which brings the count back to 1.
        store.setException(TrackedException(2));
        EXPECT_EQ(TrackedException::live, 1) << "the replaced copy is freed";
        // The store still owns the object behind this pointer. The cast gives null both for an
        // empty store and for a copy that lost its type, so the assertion below covers both.
        const auto* kept = dynamic_cast<const TrackedException*>(store.exception());
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->code(), 2);

        try {
            store.throwPossibleException();
            ADD_FAILURE() << "nothing thrown";
        } catch (const TrackedException& e) {
            EXPECT_EQ(e.code(), 2);
        }
        EXPECT_TRUE(store.hasException()) << "throwing does not empty the store";
    }
    EXPECT_EQ(TrackedException::live, 0) << "the store frees its copy";
}

TEST(ExceptionStore, FailedCloneLeavesTheStoreAsItWas)
{
    ExceptionStore store;
    store.setException(TrackedException(3));
    // The new clone has to exist before the old copy is released; in the other order the exception
    // would leave the store without the code 3 checked below.
    EXPECT_THROW(store.setException(UncloneableException()), std::bad_alloc);
    const auto* kept = dynamic_cast<const TrackedException*>(store.exception());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->code(), 3);
}

// A kept TrelmUnhandledException rethrows what it carries; one carrying
// nothing rethrows itself.
TEST(ExceptionStore, UnhandledExceptionsRethrowWhatTheyCarry)
{
    ExceptionStore store;
    store.setException(
        TrelmUnhandledException(std::make_exception_ptr(std::runtime_error("boom"))));
    try {
        store.throwPossibleException();
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    } catch (...) {
        ADD_FAILURE() << "not rethrown as std::runtime_error";
    }

    // The same store is reused, so this also replaces the carried runtime_error. An int has no
    // std::exception base, which shows that rethrowing is not limited to standard types.
    store.setException(TrelmUnhandledException(std::make_exception_ptr(99)));
    try {
        store.throwPossibleException();
        ADD_FAILURE() << "nothing thrown";
    } catch (int value) {
        EXPECT_EQ(value, 99);
    } catch (...) {
        ADD_FAILURE() << "not rethrown as int";
    }

    store.setException(TrelmUnhandledException());
    EXPECT_THROW(store.throwPossibleException(), TrelmUnhandledException);
}

} // namespace
