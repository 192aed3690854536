/*
 * Checks that popping a linked stack returns the members in reverse order of pushing and gives
 * null once it is empty.
 */
#include "general/stack.h"

#include <gtest/gtest.h>

namespace {

// Links a heap node in front of the current top, which becomes its successor.
void push(STK_* stack, void* member) { stack->top = new STK_Node_{stack->top, member}; }

TEST(MemberStack, PopsInReverseOrderOfPushing) {
    int a = 1, b = 2, c = 3;
    STK_ stack{nullptr};
    push(&stack, &a);
    push(&stack, &b);
    push(&stack, &c);
    EXPECT_EQ(Stk_PopMbr(&stack), &c);
    EXPECT_EQ(Stk_PopMbr(&stack), &b);
    push(&stack, nullptr);  // a NULL member is returned as it is
    EXPECT_EQ(Stk_PopMbr(&stack), nullptr);
    EXPECT_EQ(Stk_PopMbr(&stack), &a);
    EXPECT_EQ(stack.top, nullptr);
}

TEST(MemberStack, EmptyOrNullStackGivesNull) {
    STK_ stack{nullptr};
    EXPECT_EQ(Stk_PopMbr(&stack), nullptr);
    EXPECT_EQ(stack.top, nullptr);
    EXPECT_EQ(Stk_PopMbr(nullptr), nullptr);
}

}  // namespace
