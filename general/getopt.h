// Command-line options and settings lookup.
//
// getOpt reads the command line against an option table and keeps every
// valued option in a process-wide settings store under the upper-case key
// prefix + NAME; getEnvLiteral then looks a setting up in that store, then in
// the environment (prefix + name, then the bare name), so a command-line
// option always overrides the environment.
//
// Ownership: values handed out by getOpt belong to the store; texts returned
// by getEnvLiteral and getCertDBEnvLiteral are interned, and the caller
// releases them with Str_Delete_Ex.
// Threads: start-up only, single thread; nothing here is locked.
#ifndef VORDA_GENERAL_GETOPT_H
#define VORDA_GENERAL_GETOPT_H

// One row of an option table; a row with id 0 ends the table.
struct getOptTable {
    int id;            // a printable character for a one-letter form, else 1000 and up
    const char* name;  // long name, matched by case-insensitive prefix
    int type;          // 0 flag, 1 string, 2 bool, 3 int (1-3 take the next word)
};

// The settings prefix ("VORDA" in the server): prefixes every stored option
// and every environment look-up.
extern const char* pident;

// Reads the next option. Returns its row id, -1 when the options are over, or
// 0 for an unknown option when tolerant is set. For a valued option *value
// receives the stored value text (owned by the store), otherwise NULL.
// An unknown (not tolerant) or ambiguous option prints an error and ends the
// process with status 1; "-h" or a prefix of "help" prints the usage (status 0).
int getOpt(int argc, char** argv, const char* prefix, const getOptTable* table,
           const char** value, bool tolerant);

// Prints the usage text to stderr and ends the process with status 0.
[[noreturn]] void usageOpts(const char* prefix, const getOptTable* table);

// "[string]", "[bool]", "[int]" for types 1 to 3, "" otherwise.
const char* parameterTypeLabel(int type);

// The setting's value (interned, caller releases) or NULL: option store, then
// the environment variable prefix + name, then name itself. LOCALDATA falls
// back to the per-user "Temp" directory, which is then exported.
// With literal set the name is taken as given (store, then environment).
char* getEnvLiteral(const char* name, int literal = 0);

// True when defaultValue is true; else true exactly when the setting exists
// and reads "true" ignoring case.
bool getBoolEnv(const char* name, bool defaultValue);

// Directory of the TLS key database: setting "certdb", else setting "HOME".
// Interned, caller releases; NULL when neither is set.
char* getCertDBEnvLiteral();

// Prints every stored option as "key:value" lines to stderr.
void printEnv();

// Releases every stored key and value and the store itself.
void endOpts();

#endif
