#include "general/skip.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The level draw takes bits from random() 30 at a time (15 pairs, low bits
// first), kept between calls.
long randomBits = 0;
int randomPairsLeft = 0;

int randomPair() {
    if (randomPairsLeft == 0) {
        randomBits = random();
        randomPairsLeft = 15;
    }
    int pair = static_cast<int>(randomBits & 3);
    randomBits >>= 2;
    --randomPairsLeft;
    return pair;
}

// A node's level index: each level above 0 has a quarter of the chance of the
// one below, and it stays below the list's highest index.
int randomLevel(int highest) {
    int level = 0;
    while (level < highest - 1 && randomPair() == 0) ++level;
    return level;
}

inline int compareKeys(const SKIP_Item_* list, long nodeKey, long key) {
    if (list->compare) return list->compare(nodeKey, key);
    if (list->textCompare)
        return list->textCompare(reinterpret_cast<const char*>(nodeKey), reinterpret_cast<const char*>(key));
    return nodeKey < key ? -1 : (nodeKey > key ? 1 : 0);
}

// The search shared by find, put and delete: the node that may hold key
// (the first whose key does not order before it), and in update, when given,
// the last node visited at each level (NULL stands for the header).
SKIP_Node_* search(SKIP_Item_* list, long key, SKIP_Node_** update) {
    SKIP_Node_** forward = list->forward;  // the header's or the current node's
    SKIP_Node_* at = nullptr;
    for (int i = list->level; i >= 0; --i) {
        SKIP_Node_* next;
        while ((next = forward[i]) && compareKeys(list, next->key, key) < 0) {
            at = next;
            forward = next->forward;
        }
        if (update) update[i] = at;
    }
    return forward[0];
}

inline SKIP_Node_** forwardOf(SKIP_Item_* list, SKIP_Node_* node) {
    return node ? node->forward : list->forward;
}

SKIP_Item_* create(SKIP_COMPARE_FN compare, SKIP_TEXT_COMPARE_FN textCompare, int levels) {
    if (levels < 1) return nullptr;
    // More levels could never be used: 4^32 nodes would be needed to fill them.
    if (levels > SKIP_MAX_LEVELS) levels = SKIP_MAX_LEVELS;
    size_t size = sizeof(SKIP_Item_) + static_cast<size_t>(levels - 1) * sizeof(SKIP_Node_*);
    SKIP_Item_* list = static_cast<SKIP_Item_*>(malloc(size));
    if (!list) return nullptr;
    list->level = 0;
    list->maxLevel = static_cast<short>(levels - 1);
    list->compare = compare;
    list->textCompare = textCompare;
    for (int i = 0; i < levels; ++i) list->forward[i] = nullptr;
    return list;
}

}  // namespace

SKIP_Item_* Skip_CreateM(SKIP_COMPARE_FN compare, int levels) { return create(compare, nullptr, levels); }

SKIP_Item_* Skip_CreateM(SKIP_TEXT_COMPARE_FN compare, int levels) { return create(nullptr, compare, levels); }

SKIP_Item_* Skip_CreateM(std::nullptr_t, int levels) { return create(nullptr, nullptr, levels); }

int Skip_Put(SKIP_Item_* list, long key, long value, SKIP_Node_** node) {
    SKIP_Node_* update[SKIP_MAX_LEVELS];
    SKIP_Node_* found = search(list, key, update);
    if (found && compareKeys(list, found->key, key) == 0) {
        if (node) *node = found;
        return 0;
    }
    int level = randomLevel(list->maxLevel);
    if (level > list->level) {
        // The list grows by one level at most per insertion.
        level = ++list->level;
        update[level] = nullptr;
    }
    size_t size = sizeof(SKIP_Node_) + static_cast<size_t>(level) * sizeof(SKIP_Node_*);
    SKIP_Node_* fresh = static_cast<SKIP_Node_*>(malloc(size));
    if (!fresh) {
        if (node) *node = nullptr;
        return 0;
    }
    fresh->key = key;
    fresh->value = value;
    for (int i = 0; i <= level; ++i) {
        SKIP_Node_** before = forwardOf(list, update[i]);
        fresh->forward[i] = before[i];
        before[i] = fresh;
    }
    if (node) *node = fresh;
    return 1;
}

int Skip_Find(SKIP_Item_* list, long key, long* value) {
    SKIP_Node_* found = search(list, key, nullptr);
    if (!found || compareKeys(list, found->key, key) != 0) return 0;
    if (value) *value = found->value;
    return 1;
}

int Skip_DeleteEntry(SKIP_Item_* list, long key) {
    SKIP_Node_* update[SKIP_MAX_LEVELS];
    SKIP_Node_* found = search(list, key, update);
    if (!found || compareKeys(list, found->key, key) != 0) return 0;
    for (int i = 0; i <= list->level; ++i) {
        SKIP_Node_** before = forwardOf(list, update[i]);
        if (before[i] != found) break;
        before[i] = found->forward[i];
    }
    free(found);
    while (list->level > 0 && !list->forward[list->level]) --list->level;
    return 1;
}

void Skip_Delete(SKIP_Item_* list) {
    if (!list) return;
    SKIP_Node_* node = list->forward[0];
    while (node) {
        SKIP_Node_* next = node->forward[0];
        free(node);
        node = next;
    }
    free(list);
}

int Skip_Apply(SKIP_Item_* list, SKIP_APPLY_FN fn, void* arg) {
    int count = 0;
    for (SKIP_Node_* node = list->forward[0]; node; node = node->forward[0]) {
        fn(node->key, node->value, arg);
        ++count;
    }
    return count;
}

int Skip_Debug(SKIP_Item_* list, SKIP_APPLY_FN fn, int width) {
    int count;
    if (fn) {
        count = Skip_Apply(list, fn, nullptr);
    } else {
        if (width == 0) width = 7;
        count = 0;
        for (SKIP_Node_* node = list->forward[0]; node; node = node->forward[0], ++count)
            fprintf(stderr, "(%lld,%lld)%s", static_cast<long long>(node->key),
                    static_cast<long long>(node->value), (count & width) == width ? "\n" : " ");
    }
    printf("\n%d cells\n", count);
    return count;
}
