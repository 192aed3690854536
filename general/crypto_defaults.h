// Built-in crypto values and the settings that replace them.
//
// The crypto seed, the five numbered cipher keys of VORDACrypt::selectKey and
// the login key (the Blowfish key of the Login request and of the stored
// administrator password) are read from settings (getEnvLiteral: option,
// then "VORDA"+NAME, then NAME in the environment); the built-in values below
// are their defaults. The server, the administration client and the test
// client all take them from here so every peer agrees. Call from the main
// thread (the settings store is not locked).
#ifndef VORDA_GENERAL_CRYPTO_DEFAULTS_H
#define VORDA_GENERAL_CRYPTO_DEFAULTS_H

#include <string>

// Text added to the OS random generator once per process (first 80 bytes,
// zero-padded); never the generator's only seed.
constexpr const char CRYPT_SEED_SETTING[] = "CRYPTSEED";
constexpr const char CRYPT_SEED_DEFAULT[] =
    "Requirement stores keep their promises only when a seed is stirred in.";
constexpr int CRYPT_SEED_SIZE = 80;

// Keys 0-4 of VORDACrypt::selectKey.
constexpr int CRYPT_KEY_COUNT = 5;
constexpr const char* const CRYPT_KEY_SETTINGS[CRYPT_KEY_COUNT] = {
    "CRYPTKEY0", "CRYPTKEY1", "CRYPTKEY2", "CRYPTKEY3", "CRYPTKEY4"};
constexpr const char* const CRYPT_KEY_DEFAULTS[CRYPT_KEY_COUNT] = {
    "3a7f09c2e41b5d86a0f3127c9be4d051",
    "c83e14a96f0257d1b4e87a3029fc6d1e",
    "05d9e7b21c6a8f43d2b70e19a5c48f63",
    "KTV4812",
    "e2a1f8c7304d69b5718c0ef3a26d4b97"};

// Blowfish key of the Login request and of the stored administrator password.
constexpr const char LOGIN_KEY_SETTING[] = "LOGINKEY";
constexpr const char LOGIN_KEY_DEFAULT[] = "amberfieldQ#2047";

// The setting's value, or builtIn when it is unset or empty.
std::string cryptoSetting(const char* name, const char* builtIn);

#endif
