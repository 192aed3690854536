// The destructor registry: process-wide clean-up callbacks.
//
// Entries {fn, object} are kept once each, in ascending order of the object
// pointer; RunDestructors calls them in that order. The registry owns its
// entries, never the objects. Not locked: use from the main thread.
#ifndef VORDA_GENERAL_DESTRUCTOR_H
#define VORDA_GENERAL_DESTRUCTOR_H

typedef void (*DESTRUCTOR_FN)(void* object);

struct DESTRUCTOR_ENTRY {
    DESTRUCTOR_FN fn;
    void* object;
    DESTRUCTOR_ENTRY* next;
};

// Registers fn(object) unless the pair is registered already; returns the
// pair's entry (NULL for a NULL fn or when memory is short).
DESTRUCTOR_ENTRY* AddDestructor(DESTRUCTOR_FN fn, void* object);

// Removes the pair when registered.
void RemoveDestructor(DESTRUCTOR_FN fn, void* object);

// Calls every registered fn(object) in ascending object order, removing each
// entry before it runs, until the registry is empty (callbacks may register
// more).
void RunDestructors();

#endif
