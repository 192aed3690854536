// The interned-string table of the server's build: one counted shared copy
// per distinct text, contexts ignored. Everything that depends on how strings
// are owned is in this one file, so the administration client's build can
// leave it out (vorda_library EXCLUDE) and link its context-based policy
// in its place.
#include <cstdlib>
#include <cstring>

#include "general/hash.h"
#include "general/strings.h"

HASH_TABLE* StrTab = nullptr;

namespace {

const int strTabBuckets = 52021;

// The cell whose key is this very pointer. Cells holding an equal text
// elsewhere do not count: only the table's own copy is a reference.
HASH_CELL* ownCell(const char* text) {
    const long key = reinterpret_cast<long>(text);
    for (HASH_CELL* cell = StrTab->buckets[Hash_do_hash(StrTab, key)]; cell; cell = cell->next)
        if (cell->key == key)
            return cell;
    return nullptr;
}

void freeKey(long key) {
    free(reinterpret_cast<char*>(key));
}

} // namespace

void strTabInit() {
    if (!StrTab)
        StrTab = Hash_Create(strTabBuckets, nullptr, nullptr);
}

void StrTab_Delete() {
    if (StrTab)
        Hash_Delete(StrTab, freeKey, nullptr);
    StrTab = nullptr;
}

void StrTabDebug() {
    if (StrTab)
        Hash_Print(StrTab, nullptr);
}

void Str_Init_Context(StrCtx*) {}
void Str_Purge_Context(StrCtx*) {}
void Str_InfoDeallocate(StrInfo*) {}

char* Str_Save_Ex(StrCtx*, const char* text) {
    if (Str_Null(text))
        return Str_NullStr;
    strTabInit();
    if (!StrTab)
        return nullptr;
    HASH_CELL* cell = nullptr;
    // One look-up for hits and misses: a new cell briefly holds the caller's
    // pointer until the copy is made.
    if (!Hash_Put(StrTab, reinterpret_cast<long>(text), 1, &cell)) {
        if (!cell)
            return nullptr;
        ++cell->value;
        return reinterpret_cast<char*>(cell->key);
    }
    char* copy = strdup(text);
    if (!copy) {
        Hash_DeleteEntry(StrTab, reinterpret_cast<long>(text));
        return nullptr;
    }
    cell->key = reinterpret_cast<long>(copy);
    return copy;
}

char* Str_Store_Ex(StrCtx*, char* heapText) {
    if (!heapText)
        return Str_NullStr;
    if (!*heapText) {
        if (heapText != Str_NullStr)
            free(heapText);
        return Str_NullStr;
    }
    strTabInit();
    HASH_CELL* cell = nullptr;
    if (!StrTab) {
        free(heapText);
        return nullptr;
    }
    if (Hash_Put(StrTab, reinterpret_cast<long>(heapText), 1, &cell))
        return heapText;
    if (!cell) {
        free(heapText);
        return nullptr;
    }
    ++cell->value;
    char* shared = reinterpret_cast<char*>(cell->key);
    // Storing the shared copy itself must not free it.
    if (shared != heapText)
        free(heapText);
    return shared;
}

void Str_Delete_Ex(StrCtx*, const char* text) {
    // Before the table exists nothing is interned, so there is nothing to
    // release (a catalogue error text, say).
    if (Str_Null(text) || !StrTab)
        return;
    HASH_CELL* cell = ownCell(text);
    if (!cell || --cell->value > 0)
        return;
    Hash_DeleteEntry(StrTab, cell->key, freeKey);
}

long Str_RefCount(const char* text) {
    if (Str_Null(text) || !StrTab)
        return 0;
    HASH_CELL* cell = ownCell(text);
    return cell ? cell->value : 0;
}
