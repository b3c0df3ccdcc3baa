#include "mcp/MemoryBudget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

namespace brelm::mcp {
namespace {

using namespace std::chrono_literals;

// Long enough for a reservation that has room to be made on any machine: only a wrong answer
// takes it.
constexpr auto madeAtOnce = 30s;
// Long enough for a reservation that should have waited to have gone ahead, were it let.
constexpr auto givenTheChance = 100ms;

// A budget of 100 bytes of which lines leave 40 for an answer.
TEST(MemoryBudget, TakesALineOnlyWhileTheRoomOfAnAnswerStaysFree) {
    MemoryBudget budget(100, 40);
    std::optional<MemoryBudget::Holding> first = budget.forLine(50);
    // 50 + 20 would leave 30 free: the line waits until the first is let go.
    auto second = std::async(std::launch::async, [&] { return budget.forLine(20); });
    EXPECT_EQ(second.wait_for(givenTheChance), std::future_status::timeout);
    first.reset();
    ASSERT_EQ(second.wait_for(madeAtOnce), std::future_status::ready);
    EXPECT_EQ(budget.heldBytes(), 20u);
}

TEST(MemoryBudget, TakesALineLargerThanItsRoomWhenNothingElseIsHeld) {
    MemoryBudget budget(100, 40);
    auto alone = std::async(std::launch::async, [&] { return budget.forLine(500); });
    ASSERT_EQ(alone.wait_for(madeAtOnce), std::future_status::ready);
    EXPECT_EQ(budget.heldBytes(), 500u);
}

// What lines hold never keeps an answer from starting, so that the workers that free it go on.
TEST(MemoryBudget, StartsAnAnswerWheneverNoOtherIsBeingMade) {
    MemoryBudget budget(100, 40);
    std::optional<MemoryBudget::Holding> line = budget.forLine(500);  // past everything, alone
    std::optional<MemoryBudget::Holding> first;
    auto starting = std::async(std::launch::async, [&] { first = budget.forAnswer(40); });
    if (starting.wait_for(madeAtOnce) != std::future_status::ready) {
        line.reset();  // lets it go, so that the test ends
        FAIL() << "an answer waited on what lines hold";
    }

    // Another waits for the first, which ends without waiting on the budget.
    auto second = std::async(std::launch::async, [&] { return budget.forAnswer(40); });
    EXPECT_EQ(second.wait_for(givenTheChance), std::future_status::timeout);
    first.reset();
    ASSERT_EQ(second.wait_for(madeAtOnce), std::future_status::ready);
    EXPECT_EQ(budget.heldBytes(), 540u);
    line.reset();
}

TEST(MemoryBudget, CountsAHoldingOnceWhereverItIsMovedAndAsItIsResized) {
    MemoryBudget budget(100, 40);
    {
        MemoryBudget::Holding holding = budget.forLine(30);
        holding.resize(10);
        EXPECT_EQ(budget.heldBytes(), 10u);
        MemoryBudget::Holding moved = std::move(holding);
        MemoryBudget::Holding assigned = budget.forAnswer(5);
        assigned = std::move(moved);  // lets the answer's 5 go
        EXPECT_EQ(budget.heldBytes(), 10u);
    }
    EXPECT_EQ(budget.heldBytes(), 0u);
}

}  // namespace
}  // namespace brelm::mcp
