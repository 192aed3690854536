// Command-line options and settings lookup.

#include "general/getopt.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "general/error.h"
#include "general/runtime_info.h"
#include "general/skip.h"
#include "general/strings.h"
#include "general/sys_if.h"

const char* pident = "VORDA";

namespace {

// Keys and values are interned texts; the store holds one reference to each.
SKIP_Item_* settings = nullptr;
// Before the first argument: the program name is never examined.
int argIndex = 0;

// The list is created at first use and ordered by strcmp, so a different copy of a key's text
// finds the same entry, and lookups made before any option was read simply find it empty.
SKIP_Item_* store() {
    if (!settings) settings = Skip_CreateM(strcmp, 5);
    return settings;
}

// Raises ASCII letters alone, whatever the locale, so that storing and looking up build the same
// key: prefix "VORDA" and name "certdb" give "VORDACERTDB". A NULL prefix counts as empty; the
// name must not be NULL.
std::string upperKey(const char* prefix, const char* name) {
    std::string key(prefix ? prefix : "");
    key += name;
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

// The stored value of a key, or NULL (owned by the store).
const char* storedValue(const char* key) {
    long value;
    if (!Skip_Find(store(), reinterpret_cast<long>(key), &value)) return nullptr;
    return reinterpret_cast<const char*>(value);
}

// Last occurrence of an option wins: the old value's reference is released.
const char* storeSetting(const char* prefix, const char* name, const char* word) {
    std::string key = upperKey(prefix, name);
    char* value = Str_Save_Ex(nullptr, word);
    SKIP_Node_* node = nullptr;
    char* internedKey = Str_Save_Ex(nullptr, key.c_str());
    // When the key is already present, its node keeps the key reference it has, so the new one is
    // given back. The new value was interned before the old reference is dropped, so repeating an
    // option with the same text does not lose that text in between.
    if (!Skip_Put(store(), reinterpret_cast<long>(internedKey), reinterpret_cast<long>(value), &node)) {
        Str_Delete_Ex(nullptr, internedKey);
        Str_Delete_Ex(nullptr, reinterpret_cast<const char*>(node->value));
        node->value = reinterpret_cast<long>(value);
    }
    return value;
}

// Takes up to four texts; a format that uses fewer leaves the rest unread, which printf permits.
// Fail ends the process, so the scans in getOpt need no error path of their own.
[[noreturn]] void failOption(const char* fmt, const char* prefix, const char* typed, const char* a = nullptr,
                             const char* b = nullptr) {
    fprintf(stderr, fmt, prefix ? prefix : "", typed, a, b);
    fflush(stderr);
    Fail(1, false);
}

const char kUnknownOption[] = "-E- %s: unknown command line parameter \"-%s\"\n";
const char kAmbiguousOption[] = "-E- %s: command line parameter \"-%s\" is ambiguous (%s/%s)\n";

}  // namespace

int getOpt(int argc, char** argv, const char* prefix, const getOptTable* table, const char** value,
           bool tolerant) {
    store();
    if (value) *value = nullptr;
    // The position persists between calls: the first call steps over argv[0] and each later one
    // moves on by a word. Once it equals argc it stays there, so further calls keep returning -1.
    if (argIndex < argc) ++argIndex;
    if (argIndex >= argc) return -1;

    const char* word = argv[argIndex];
    // A slash starts an option just as a dash does, so an absolute path in this place is read as
    // an option. A lone "-" or "/" ends the options.
    if (!word || (word[0] != '-' && word[0] != '/') || word[1] == '\0') {
        // A non-option word ends the options; nothing after it is read.
        argIndex = argc;
        return -1;
    }
    const char* typed = word + 1;

    const getOptTable* selected = nullptr;
    // A single letter is compared with the row ids alone, and "h" is taken for the usage before
    // the table is searched. Ids from 1000 up cannot equal an unsigned char, so those rows are
    // reached by their long names.
    if (typed[1] == '\0') {
        if (typed[0] == 'h') usageOpts(prefix, table);
        for (const getOptTable* row = table; row && row->id != 0; ++row) {
            if (row->id == static_cast<unsigned char>(typed[0])) {
                selected = row;
                break;
            }
        }
    } else {
        if (cistrmatch(typed, "help", 0)) usageOpts(prefix, table);
        for (const getOptTable* row = table; row && row->id != 0; ++row) {
            // The scan goes on after a first match, because a second row that fits the same
            // abbreviation makes it ambiguous.
            if (!row->name || !cistrmatch(typed, row->name, 0)) continue;
            if (selected) failOption(kAmbiguousOption, prefix, typed, row->name, selected->name);
            selected = row;
            // A name that is also accepted with the last argument 1 ends the scan, so the rows
            // after it can no longer make it ambiguous.
            if (cistrmatch(typed, row->name, 1)) break;
        }
    }

    if (!selected) {
        if (tolerant) return 0;
        failOption(kUnknownOption, prefix, typed);
    }
    if (selected->type == 0) return selected->id;

    // The result is the same -1 as at a normal end, with *value still NULL.
    if (argIndex + 1 >= argc) {
        // A valued option without its value ends the options unstored.
        argIndex = argc;
        return -1;
    }
    ++argIndex;
    // The next word is taken whatever it looks like, so "-name -x" stores "-x". The key comes from
    // the row's long name even when the letter was typed, so both forms set the same entry.
    const char* stored = storeSetting(prefix, selected->name, argv[argIndex] ? argv[argIndex] : "");
    if (value) *value = stored;
    return selected->id;
}

void usageOpts(const char* prefix, const getOptTable* table) {
    fprintf(stderr, "-I- %s: legal command line parameters:\n", prefix ? prefix : "");
    for (const getOptTable* row = table; row && row->id != 0; ++row) {
        std::string name(row->name ? row->name : "");
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The letter column appears just for ids that are ASCII characters; other rows show their
        // long name alone.
        if (row->id > 0 && row->id < 128)
            fprintf(stderr, "\t-%c -%s %s\n", row->id, name.c_str(), parameterTypeLabel(row->type));
        else
            fprintf(stderr, "\t-%s %s\n", name.c_str(), parameterTypeLabel(row->type));
    }
    fflush(stderr);
    exit(0);
}

const char* parameterTypeLabel(int type) {
    switch (type) {
        case 1: return "[string]";
        case 2: return "[bool]";
        case 3: return "[int]";
        default: return "";
    }
}

char* getEnvLiteral(const char* name, int literal) {
    store();
    if (!name) return nullptr;
    // No prefix is added and no case changed here, so a stored option is found by its full
    // upper-case key.
    if (literal) {
        if (const char* v = storedValue(name)) return Str_Save_Ex(nullptr, v);
        return sys_unix_get_env_literal(name);
    }

    const char* prefix = pident ? pident : "";
    size_t n = strlen(prefix);
    // The test is case-sensitive: with the prefix "VORDA", the name "VORDAX" is kept as it is,
    // while "certdb" becomes "VORDACERTDB".
    bool prefixed = n && strncmp(name, prefix, n) == 0;
    std::string key = upperKey(prefixed ? "" : prefix, name);
    // The caller gets a reference of its own and can release it without disturbing the store's.
    if (const char* v = storedValue(key.c_str())) return Str_Save_Ex(nullptr, v);

    if (char* v = sys_unix_get_env(name)) return v;

    if (strcmp(name, "LOCALDATA") == 0) {
        std::string dir = createLocalDirectory("Temp");
        if (!dir.empty()) {
            // Exported before it is returned, so that a later lookup can take the directory from
            // the environment.
            sys_unix_put_env("LOCALDATA", dir.c_str());
            return Str_Save_Ex(nullptr, dir.c_str());
        }
    }
    return nullptr;
}

bool getBoolEnv(const char* name, bool defaultValue) {
    if (defaultValue) return true;
    char* v = getEnvLiteral(name);
    bool result = v && cistrcmp(v, "true") == 0;
    Str_Delete_Ex(nullptr, v);
    return result;
}

char* getCertDBEnvLiteral() {
    if (char* v = getEnvLiteral("certdb")) return v;
    return getEnvLiteral("HOME");
}

void printEnv() {
    Skip_Apply(store(),
               [](long key, long value, void*) {
                   fprintf(stderr, "%s:%s\n", reinterpret_cast<const char*>(key),
                           reinterpret_cast<const char*>(value));
               },
               nullptr);
}

void endOpts() {
    if (!settings) return;
    // The nodes are the store's record of its references, so the texts are released before the
    // list goes. Values handed out by getOpt lose the store's reference here too. Clearing the
    // pointer lets a later call start an empty store, but argIndex keeps its place.
    Skip_Apply(settings,
               [](long key, long value, void*) {
                   Str_Delete_Ex(nullptr, reinterpret_cast<const char*>(key));
                   Str_Delete_Ex(nullptr, reinterpret_cast<const char*>(value));
               },
               nullptr);
    Skip_Delete(settings);
    settings = nullptr;
}
