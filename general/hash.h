// Chained hash tables over word-sized keys and values.
//
// A key or value is a long that holds a number or a pointer (typically a
// text). Each bucket's chain is kept in ascending order of the table's compare
// function, so hits and misses both stop early. Keys and values belong to the
// caller; the table owns only its cells. A table is not locked: it belongs to
// one thread.
#ifndef VORDA_GENERAL_HASH_H
#define VORDA_GENERAL_HASH_H

// 0 when equal; negative when the cell's key orders before the key.
typedef int (*HASH_COMPARE_FN)(long cellKey, long key);
// A bucket index from 0 to bucketCount - 1.
typedef int (*HASH_HASH_FN)(long key, int bucketCount);
// Releases a key or a value.
typedef void (*HASH_RELEASE_FN)(long word);
typedef void (*HASH_APPLY_FN)(long key, long value, void* arg);
// Writes one cell's key and value to standard error.
typedef void (*HASH_PRINT_FN)(long key, long value);

struct HASH_CELL {
    long key;
    long value;
    HASH_CELL* next;
};

struct HASH_TABLE {
    HASH_COMPARE_FN compare;
    HASH_HASH_FN hash;
    int size;
    HASH_CELL** buckets;
};

extern const char Internal_InvalidHashIndex_Mess_EN_PRIVATE[];
extern const char Internal_InvalidHashIndex_G11NID[];

// The bucket count Hash_Create uses when given 0.
const int HASH_DEFAULT_SIZE = 251;

// A new empty table; NULL compare or hash selects Hash_Compare or Hash_Hash,
// size 0 selects HASH_DEFAULT_SIZE. NULL when memory is short.
HASH_TABLE* Hash_Create(int size, HASH_COMPARE_FN compare, HASH_HASH_FN hash);

// 1 and the new cell when the key was absent; 0 and the existing cell (value
// unchanged) when an equal key is present. cell is optional.
int Hash_Put(HASH_TABLE* table, long key, long value, HASH_CELL** cell = nullptr);

// 1 and the cell's value when found, else 0 and the value 0. value is
// optional.
int Hash_Find(HASH_TABLE* table, long key, long* value = nullptr);

// True when a cell with an equal key exists and holds this very word.
bool Hash_Find_Identity(HASH_TABLE* table, long key);

// Removes the cell with an equal key, first releasing its key and value with
// the optional functions. 1 when a cell was removed.
int Hash_DeleteEntry(HASH_TABLE* table, long key, HASH_RELEASE_FN releaseKey = nullptr,
                     HASH_RELEASE_FN releaseValue = nullptr);

// Releases every key and value with the optional functions and frees every
// cell and the table.
void Hash_Delete(HASH_TABLE* table, HASH_RELEASE_FN releaseKey = nullptr,
                 HASH_RELEASE_FN releaseValue = nullptr);

// fn(key, value, arg) for every cell, bucket by bucket, each chain in order.
void Hash_Apply(HASH_TABLE* table, HASH_APPLY_FN fn, void* arg);

// Bucket contents and statistics to standard error.
void Hash_Print(HASH_TABLE* table, HASH_PRINT_FN print);

// Default compare: the same pointer is equal, NULL orders first, else strcmp.
int Hash_Compare(long a, long b);
// Default hash: the ELF hash of a NUL-terminated text (at most its first
// 50,000 bytes) modulo the bucket count.
int Hash_Hash(long key, int bucketCount);
int Hash_String_Hash_Fn(long key, int bucketCount);

// The bucket index of a key through the table's hash function; an index out
// of range is an internal error that ends the process.
int Hash_do_hash(HASH_TABLE* table, long key);

#endif
