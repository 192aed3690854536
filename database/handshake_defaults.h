// The two handshake digest keys and the settings that replace them.
//
// Every peer of the system (vordad, storectl, the archive programs and the
// test client) must digest challenges under the same pair, so the built-in
// values live here once. An installation replaces them with the settings
// below (looked up like every setting: option, then "VORDA"+NAME, then NAME
// in the environment); an unset or empty setting keeps the built-in key.
// Threads: read from the main thread (the settings store is not locked).
#ifndef VORDA_DATABASE_HANDSHAKE_DEFAULTS_H
#define VORDA_DATABASE_HANDSHAKE_DEFAULTS_H

// The standard key, and the key of connections with key kind 1.
constexpr const char HANDSHAKE_KEY_SETTING[] = "HANDSHAKEKEY";
constexpr const char HANDSHAKE_KEY2_SETTING[] = "HANDSHAKEKEY2";

// 32 bytes each, no zero byte (the key length is the text length).
constexpr const char HANDSHAKE_KEY_DEFAULT[] = "q7Rv2Lw9Xe4Tn8Bz1Kd6Hs3Jm5Pf0Yc2";
constexpr const char HANDSHAKE_KEY2_DEFAULT[] = "W4gN8uE1tZ6rC3vM9aQ5yS2kD7xF0hJb";
constexpr int HANDSHAKE_KEY_DEFAULT_LENGTH = 32;

static_assert(sizeof(HANDSHAKE_KEY_DEFAULT) == HANDSHAKE_KEY_DEFAULT_LENGTH + 1, "key is 32 bytes");
static_assert(sizeof(HANDSHAKE_KEY2_DEFAULT) == HANDSHAKE_KEY_DEFAULT_LENGTH + 1, "key is 32 bytes");

#endif
