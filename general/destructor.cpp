/*
 * Keeps clean-up callbacks in one linked list sorted by object address and runs them from the
 * front.
 */
#include "general/destructor.h"

#include <cstdint>
#include <new>

namespace {

DESTRUCTOR_ENTRY* registry = nullptr;

// Compared as integers, because the language leaves the order of unrelated pointers unspecified.
inline uintptr_t address(void* object) { return reinterpret_cast<uintptr_t>(object); }

}  // namespace

DESTRUCTOR_ENTRY* AddDestructor(DESTRUCTOR_FN fn, void* object) {
    if (!fn) return nullptr;
    // link points at the pointer to change, so the head needs no special case. Equal addresses are
    // passed over, so callbacks sharing an object run in registration order.
    DESTRUCTOR_ENTRY** link = &registry;
    for (; *link && address((*link)->object) <= address(object); link = &(*link)->next)
        if ((*link)->object == object && (*link)->fn == fn) return *link;
    DESTRUCTOR_ENTRY* entry = new (std::nothrow) DESTRUCTOR_ENTRY{fn, object, *link};
    if (entry) *link = entry;
    return entry;
}

void RemoveDestructor(DESTRUCTOR_FN fn, void* object) {
    for (DESTRUCTOR_ENTRY** link = &registry; *link && address((*link)->object) <= address(object);
         link = &(*link)->next) {
        DESTRUCTOR_ENTRY* entry = *link;
        if (entry->object == object && entry->fn == fn) {
            *link = entry->next;
            delete entry;
            return;
        }
    }
}

void RunDestructors() {
    while (registry) {
        DESTRUCTOR_ENTRY* entry = registry;
        registry = entry->next;
        DESTRUCTOR_FN fn = entry->fn;
        void* object = entry->object;
        // fn and object were copied out because the entry is gone before the call.
        delete entry;
        fn(object);
    }
}
