// Names for the cases of the parametrised tests. Left to itself GoogleTest
// numbers the cases (/0, /1, ...), and ctest takes its test names from
// GoogleTest's, so a failure would name a case nobody can tell from the others
// without reading the table. Each table therefore names its cases after what
// they vary, and each parameter type has a printer of its own in its test's
// namespace, so that `GetParam() = ...` in the test list and in a failure
// message says what the case is instead of dumping its bytes.
//
// GoogleTest itself checks at registration that every name holds only letters,
// digits and underscores and that no two cases of a suite share one.
#ifndef TRELM_TESTS_TESTNAMES_H
#define TRELM_TESTS_TESTNAMES_H

#include <gtest/gtest.h>

#include <string>

namespace TrelmTest {

// Names each case after the `name` field of its table row, for tables whose
// rows already carry a label.
struct ByName
{
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const
    {
        return std::string(info.param.name);
    }
};

// A number as a part of a case name, which cannot hold a '-': 12, 0, Minus7.
inline std::string numberName(long long n)
{
    // Negated as unsigned, so that the smallest value has a name too.
    return n < 0 ? "Minus" + std::to_string(0ULL - static_cast<unsigned long long>(n))
                 : std::to_string(n);
}

} // namespace TrelmTest

#endif // TRELM_TESTS_TESTNAMES_H
