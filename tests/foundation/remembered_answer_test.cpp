// What the program keeps of a desktop service's answers: one question at a time, kept while the
// owner stays, a failure not asked again for a while, nothing kept across a new owner.
#include "shell/remembered_answer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pellwick {
namespace {

using shell::DESKTOP_FAILURE_KEPT;
using shell::DesktopClock;
using shell::RememberedAnswer;
using namespace std::chrono_literals;

const DesktopClock::time_point T0{};

// Records what each request was told, as "yes", "no" or "none".
struct Asker {
    RememberedAnswer<bool> answer;
    std::vector<std::string> told;
    std::optional<RememberedAnswer<bool>::Question> request(DesktopClock::time_point now) {
        return answer.request(
            [this](std::optional<bool> markup) {
                told.push_back(!markup ? "none" : *markup ? "yes" : "no");
            },
            now);
    }
};

TEST(RememberedAnswer, OneQuestionServesEveryoneWaitingAndIsKept) {
    Asker asker;
    auto question = asker.request(T0);
    ASSERT_TRUE(question);
    EXPECT_FALSE(asker.request(T0)); // already asked: waits for the same answer
    EXPECT_TRUE(asker.told.empty());
    asker.answer.answered(*question, true, T0 + 1s);
    EXPECT_EQ(asker.told, (std::vector<std::string>{"yes", "yes"}));
    EXPECT_FALSE(asker.request(T0 + 1h)); // known: told at once, never asked again
    EXPECT_EQ(asker.told.back(), "yes");
    EXPECT_EQ(asker.told.size(), 3u);
}

TEST(RememberedAnswer, AFailureIsKeptForAWhileThenAskedAgain) {
    struct Row {
        DesktopClock::duration after; // since the failure
        bool asks;
    } rows[] = {
        {0s, false},
        {DESKTOP_FAILURE_KEPT - 1s, false},
        {DESKTOP_FAILURE_KEPT, true},
    };
    for (const auto& row : rows) {
        Asker asker;
        auto question = asker.request(T0);
        ASSERT_TRUE(question);
        asker.answer.answered(*question, std::nullopt, T0);
        EXPECT_EQ(asker.told, std::vector<std::string>{"none"});
        EXPECT_EQ(asker.request(T0 + row.after).has_value(), row.asks)
            << std::chrono::duration_cast<std::chrono::seconds>(row.after).count() << " s";
        // Told "none" at once while the failure holds; else told nothing until the answer.
        EXPECT_EQ(asker.told.size(), row.asks ? 1u : 2u);
    }
}

TEST(RememberedAnswer, ANewOwnerIsAskedAfresh) {
    Asker asker;
    auto first = asker.request(T0);
    asker.answer.answered(*first, true, T0);
    EXPECT_FALSE(asker.answer.owner_changed()); // nobody waits: nothing to ask yet
    auto second = asker.request(T0);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    asker.answer.answered(*second, false, T0);
    EXPECT_EQ(asker.told.back(), "no");

    // A recent failure of the old owner does not keep the new one from being asked.
    Asker failed;
    auto asked = failed.request(T0);
    failed.answer.answered(*asked, std::nullopt, T0);
    (void)failed.answer.owner_changed();
    EXPECT_TRUE(failed.request(T0 + 1s));
}

TEST(RememberedAnswer, TheOldOwnersLateAnswerDoesNotCount) {
    Asker asker;
    auto old_question = asker.request(T0);
    ASSERT_TRUE(old_question);
    // The owner changes while the question is out: those waiting are asked for again.
    auto new_question = asker.answer.owner_changed();
    ASSERT_TRUE(new_question);
    asker.answer.answered(*old_question, true, T0 + 1s);
    EXPECT_TRUE(asker.told.empty());
    asker.answer.answered(*new_question, false, T0 + 2s);
    EXPECT_EQ(asker.told, std::vector<std::string>{"no"});
    EXPECT_FALSE(asker.request(T0 + 3s));
    EXPECT_EQ(asker.told.back(), "no");
}

TEST(RememberedAnswer, AnAnswerLetsAWaiterAskAgainFromItsCallback) {
    RememberedAnswer<bool> answer;
    int told = 0;
    std::optional<RememberedAnswer<bool>::Question> asked_inside;
    auto question = answer.request(
        [&](std::optional<bool>) {
            ++told;
            asked_inside = answer.request([&](std::optional<bool>) { ++told; }, T0);
        },
        T0);
    answer.answered(*question, std::nullopt, T0);
    EXPECT_EQ(told, 2); // the inner request is told the kept failure at once
    EXPECT_FALSE(asked_inside);
}

} // namespace
} // namespace pellwick
