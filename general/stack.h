// The member stack: a singly linked stack of caller-made nodes.
//
// Users allocate nodes with new, link them onto the top themselves, and take
// them off with Stk_PopMbr, which frees the node and returns its member (the
// member stays the caller's). Not locked: a stack belongs to one thread.
#ifndef VORDA_GENERAL_STACK_H
#define VORDA_GENERAL_STACK_H

struct STK_Node_ {
    STK_Node_* next;
    void* member;
};

struct STK_ {
    STK_Node_* top;
};

// Takes the top node off, frees it and returns its member; NULL for a NULL or
// empty stack.
void* Stk_PopMbr(STK_* stack);

#endif
