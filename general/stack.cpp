/*
 * Unlinks the top node and frees it after saving its member.
 */
#include "general/stack.h"

void* Stk_PopMbr(STK_* stack) {
    if (!stack || !stack->top) return nullptr;
    STK_Node_* node = stack->top;
    stack->top = node->next;
    void* member = node->member;
    delete node;
    return member;
}
