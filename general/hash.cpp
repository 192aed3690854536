/*
 * Keeps key and value words in sorted chains, one chain per bucket. Insertion, lookup and removal
 * go through chainPlace, which picks the bucket with the table's hash function and walks the chain
 * with its compare function to the place where the key is or belongs. The two functions must
 * agree: keys that compare equal have to hash to the same bucket, and a key must not change its
 * order or hash while it is stored. Walks over the whole table visit the buckets directly and do
 * not use either function.
 */
#include "general/hash.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "general/error.h"

extern const char Internal_InvalidHashIndex_Mess_EN_PRIVATE[] =
    "invalid index returned from hash function (%d)";
extern const char Internal_InvalidHashIndex_G11NID[] = "Internal_InvalidHashIndex";

namespace {

// Texts longer than this hash by their first part only.
const int HASH_MAX_HASHED_BYTES = 50000;

// Walks key's chain: the result is the link that points at the first cell
// whose key does not order before key (that cell, or NULL at the end).
// *equal tells whether that cell's key equals key.
HASH_CELL** chainPlace(HASH_TABLE* table, long key, bool* equal) {
    // Handing back the link instead of the cell lets insertion and removal write through it
    // without a separate case for the head of a chain.
    HASH_CELL** link = &table->buckets[Hash_do_hash(table, key)];
    *equal = false;
    for (; *link; link = &(*link)->next) {
        // With the chain "a", "c" and the key "b", the walk passes "a" and stops at "c" with
        // *equal false; the link is then the next field of "a", just where "b" belongs.
        int c = table->compare((*link)->key, key);
        if (c >= 0) {
            *equal = c == 0;
            break;
        }
    }
    return link;
}

}  // namespace

int Hash_Compare(long a, long b) {
    // Settles two NULLs as well, so each check below deals with exactly one NULL and strcmp gets
    // two real texts.
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

int Hash_Hash(long key, int bucketCount) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(key);
    if (!p || bucketCount <= 0) return 0;
    // 32-bit arithmetic, so the index is the same as on the original target.
    uint32_t h = 0;
    for (int i = 0; i < HASH_MAX_HASHED_BYTES && p[i]; ++i) {
        h = (h << 4) + p[i];
        // The top four bits are folded into bits 4 to 7 and cleared, so the next shift by four
        // pushes nothing out. For "ab" there is nothing to fold: 97, then 97 * 16 + 98 = 1650, and
        // 1650 modulo 251 is bucket 144.
        uint32_t g = h & 0xF0000000u;
        if (g) h = h ^ g ^ (g >> 24);
    }
    return static_cast<int>(h % static_cast<uint32_t>(bucketCount));
}

int Hash_String_Hash_Fn(long key, int bucketCount) { return Hash_Hash(key, bucketCount); }

int Hash_do_hash(HASH_TABLE* table, long key) {
    int index = table->hash(key, table->size);
    // Guards the bucket array against a caller's own hash function; Hash_Hash stays in range
    // through its modulo.
    if (index < 0 || index >= table->size) {
        Mess_ReportNLS(nullptr, MessInternal, Internal_InvalidHashIndex_Mess_EN_PRIVATE, __FILE__,
                       __LINE__, index);
        return 0;  // not reached: an internal error ends the process
    }
    return index;
}

HASH_TABLE* Hash_Create(int size, HASH_COMPARE_FN compare, HASH_HASH_FN hash) {
    if (size == 0) size = HASH_DEFAULT_SIZE;
    if (size < 0) return nullptr;
    HASH_TABLE* table = static_cast<HASH_TABLE*>(malloc(sizeof(HASH_TABLE)));
    if (!table) return nullptr;
    table->buckets = static_cast<HASH_CELL**>(calloc(static_cast<size_t>(size), sizeof(HASH_CELL*)));
    // The table record is given back here, so a failed creation leaves nothing allocated.
    if (!table->buckets) {
        free(table);
        return nullptr;
    }
    table->compare = compare ? compare : Hash_Compare;
    table->hash = hash ? hash : Hash_Hash;
    table->size = size;
    return table;
}

int Hash_Put(HASH_TABLE* table, long key, long value, HASH_CELL** cell) {
    bool equal;
    HASH_CELL** link = chainPlace(table, key, &equal);
    if (equal) {
        if (cell) *cell = *link;
        return 0;
    }
    HASH_CELL* fresh = static_cast<HASH_CELL*>(malloc(sizeof(HASH_CELL)));
    // The return value 0 also stands for a key already present; a caller that must tell the two
    // apart passes cell and checks it for NULL.
    if (!fresh) {
        // Out of memory: nothing inserted and no cell to give.
        if (cell) *cell = nullptr;
        return 0;
    }
    fresh->key = key;
    fresh->value = value;
    // The new cell takes over the rest of the chain before the link is pointed at it, which keeps
    // the chain whole and in order.
    fresh->next = *link;
    *link = fresh;
    if (cell) *cell = fresh;
    return 1;
}

int Hash_Find(HASH_TABLE* table, long key, long* value) {
    bool equal;
    HASH_CELL** link = chainPlace(table, key, &equal);
    if (value) *value = equal ? (*link)->value : 0;
    return equal ? 1 : 0;
}

bool Hash_Find_Identity(HASH_TABLE* table, long key) {
    bool equal;
    HASH_CELL** link = chainPlace(table, key, &equal);
    // An equal text at another address gives false.
    return equal && (*link)->key == key;
}

int Hash_DeleteEntry(HASH_TABLE* table, long key, HASH_RELEASE_FN releaseKey,
                     HASH_RELEASE_FN releaseValue) {
    bool equal;
    HASH_CELL** link = chainPlace(table, key, &equal);
    if (!equal) return 0;
    HASH_CELL* gone = *link;
    *link = gone->next;
    // The cell is already unlinked, and its own key is released, not the caller's argument. If
    // both are the same pointer, the argument may be invalid after the call.
    if (releaseKey) releaseKey(gone->key);
    if (releaseValue) releaseValue(gone->value);
    free(gone);
    return 1;
}

void Hash_Delete(HASH_TABLE* table, HASH_RELEASE_FN releaseKey, HASH_RELEASE_FN releaseValue) {
    if (!table) return;
    for (int i = 0; i < table->size; ++i) {
        HASH_CELL* cell = table->buckets[i];
        while (cell) {
            // Read before the cell is freed, since the link to the rest of the chain is stored in
            // it.
            HASH_CELL* next = cell->next;
            if (releaseKey) releaseKey(cell->key);
            if (releaseValue) releaseValue(cell->value);
            free(cell);
            cell = next;
        }
    }
    free(table->buckets);
    free(table);
}

void Hash_Apply(HASH_TABLE* table, HASH_APPLY_FN fn, void* arg) {
    // The next link is read after fn returns, so fn must not remove the cell it is given.
    for (int i = 0; i < table->size; ++i)
        for (HASH_CELL* cell = table->buckets[i]; cell; cell = cell->next) fn(cell->key, cell->value, arg);
}

void Hash_Print(HASH_TABLE* table, HASH_PRINT_FN print) {
    int entries = 0, clashes = 0, maxDepth = 0, empty = 0;
    for (int i = 0; i < table->size; ++i) {
        HASH_CELL* cell = table->buckets[i];
        if (!cell) {
            ++empty;
            continue;
        }
        fprintf(stderr, "bin[%5d]\n", i);
        int depth = 0;
        for (; cell; cell = cell->next) {
            ++depth;
            fputs("            ", stderr);
            if (print) {
                print(cell->key, cell->value);
            } else {
                // Without a print function the key is read as a text pointer, so tables with
                // numeric keys need one.
                const char* text = reinterpret_cast<const char*>(cell->key);
                fprintf(stderr, "(%s, %lx) --> (%lx)", text ? text : "(null)",
                        static_cast<unsigned long>(cell->key), static_cast<unsigned long>(cell->value));
            }
            fputc('\n', stderr);
        }
        entries += depth;
        // Each cell of a shared bucket counts, the first included: buckets with 1, 3 and 0 cells
        // give 4 entries, 3 clashes, a maximum depth of 3 and 1 empty bin.
        if (depth > 1) clashes += depth;
        if (depth > maxDepth) maxDepth = depth;
    }
    fprintf(stderr, "\nTotal Entries = %d, Total Clashes = %d, ", entries, clashes);
    fprintf(stderr, "max-depth = %d, empty bins = %d\n", maxDepth, empty);
}
