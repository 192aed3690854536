// Skip lists: ordered maps over word-sized keys and values.
//
// Keys are unique; a key or value is a long that holds a number or a pointer.
// The list owns its nodes only: keys and values belong to the caller. A new
// node's level is drawn with promotion probability 1/4. A list is not locked:
// it belongs to one thread (the level draw's store of random bits is
// process-wide, too).
#ifndef VORDA_GENERAL_SKIP_H
#define VORDA_GENERAL_SKIP_H

#include <cstddef>

// Negative, 0 or positive as the node's key orders before, equal or after the
// key.
typedef int (*SKIP_COMPARE_FN)(long nodeKey, long key);
// The text form: lists of text keys are created with strcmp.
typedef int (*SKIP_TEXT_COMPARE_FN)(const char* nodeKey, const char* key);
typedef void (*SKIP_APPLY_FN)(long key, long value, void* arg);

struct SKIP_Node_ {
    long key;
    long value;
    // level index + 1 forward pointers.
    SKIP_Node_* forward[1];
};

struct SKIP_Item_ {
    // The index of the highest level in use, 0 for a new list.
    short level;
    // The maximum number of levels - 1, fixed at creation.
    short maxLevel;
    // NULL (with textCompare NULL too) compares keys as signed integers.
    SKIP_COMPARE_FN compare;
    SKIP_TEXT_COMPARE_FN textCompare;
    // maxLevel + 1 forward pointers.
    SKIP_Node_* forward[1];
};

// The most levels a list has room for; larger requests get this many.
const int SKIP_MAX_LEVELS = 32;

// A new empty list with room for levels levels (at least 1); NULL when memory
// is short or levels is below 1.
SKIP_Item_* Skip_CreateM(SKIP_COMPARE_FN compare, int levels);
SKIP_Item_* Skip_CreateM(SKIP_TEXT_COMPARE_FN compare, int levels);
// Without a compare function: integer keys.
SKIP_Item_* Skip_CreateM(std::nullptr_t, int levels);

// 1 and the new node when the key was absent; 0 and the existing node (value
// unchanged) when present. node is optional.
int Skip_Put(SKIP_Item_* list, long key, long value, SKIP_Node_** node = nullptr);

// 1 and the node's value when present (value optional), else 0 with the value
// untouched.
int Skip_Find(SKIP_Item_* list, long key, long* value = nullptr);

// Unlinks and frees the key's node; 1 when removed.
int Skip_DeleteEntry(SKIP_Item_* list, long key);

// Frees every node and the header; keys and values are not released.
void Skip_Delete(SKIP_Item_* list);

// fn(key, value, arg) for every node in key order; returns the node count.
int Skip_Apply(SKIP_Item_* list, SKIP_APPLY_FN fn, void* arg);

// Applies fn, or with NULL prints every node "(key,value)" to standard error,
// a line feed after each group of width + 1 nodes (width 7 when 0); then the
// count to standard output.
int Skip_Debug(SKIP_Item_* list, SKIP_APPLY_FN fn, int width);

#endif
