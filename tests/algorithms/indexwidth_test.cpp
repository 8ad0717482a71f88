// 128-bit integers, which the GNU dialect counts as integral types, are
// refused as indices: a range is counted in 64 bits, and a wider index would
// be cut silently. Compiled in the GNU dialect (see CMakeLists.txt), where
// std::is_integral_v<__int128> holds.
#include <concurrent/algorithms>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <type_traits>

using namespace TrelmConcurrent;

namespace {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

template <class Index>
struct IndexBody
{
    void operator()(Index) const {}
};
template <class Index>
struct PartialBody
{
    long operator()(Index) const { return 1; }
};

template <class Index>
concept Loops = requires(Index i)
{
    parallelFor(i, i, IndexBody<Index>{});
};
template <class Index>
concept AsyncLoops = requires(Index i)
{
    parallelForAsync(i, i, IndexBody<Index>{});
};
template <class Index>
concept Reduces = requires(Index i)
{
    parallelReduce(i, i, 0L, PartialBody<Index>{}, std::plus<>());
};

TEST(IndexWidth, OneHundredTwentyEightBitIndicesAreRefusedAtCompileTime)
{
    static_assert(std::is_integral_v<Int128>, "compiled in the GNU dialect");
    static_assert(Loops<std::int64_t> && Loops<std::uint64_t> && Reduces<std::uint64_t>);
    static_assert(AsyncLoops<std::int64_t>);
    static_assert(!Loops<Int128> && !Loops<UInt128>);
    static_assert(!AsyncLoops<Int128> && !AsyncLoops<UInt128>);
    static_assert(!Reduces<Int128> && !Reduces<UInt128>);
    SUCCEED();
}

} // namespace
