// ItemVersion: the version stamp of a database directory, kept in its file
// "version9.ver": a 64-bit sequence number that goes up by one with every
// change (the inherited LongUnsignedInteger value) and the server time of the
// last change.
//
// A stamp is bound to the stamp file of one directory at construction and
// loaded from it when the file opens (otherwise sequence 1, timestamp 0).
// Saving never truncates the stamp file: a new copy replaces it.
// Error texts returned by load and save are interned; the caller releases
// them with Str_Delete_Ex. The server's one thread only; nothing locks the
// stamp file.
#ifndef VORDA_DATABASE_ITEMVERSION_H
#define VORDA_DATABASE_ITEMVERSION_H

#include <string>

#include "database/LongUnsignedInteger.h"

class TokenReader;
class TokenWriter;

class ItemVersion : public LongUnsignedInteger {
public:
    static const char* const T_ServerTimeStamp;  // "ServerTimeStamp"
    static const char* const T_Sequence;         // "Sequence"

    // The directory is relative to the data directory, with its leading "/";
    // a null directory makes an unbound stamp.
    explicit ItemVersion(const char* directory);
    ~ItemVersion() override;

    const char* load(TokenReader& reader);
    const char* save(TokenWriter& writer) const;
    // Replaces the stamp file whole: a new copy beside it (the name with
    // "n" added) is flushed to the disk and renamed over it, then the
    // directory is flushed, so a crash leaves the old stamp or the new one
    // and a failure leaves the old one. A path that is no regular file is
    // written in place.
    const char* save(const char* path) const;
    // Saves to the bound file; "null directory name" when unbound.
    const char* save() const;

    // The same save in steps, for a commit that raises stamps along with
    // its files: saveNewCopy writes the new copy and starts its write to the
    // disk, leaving the stamp file as it was; flushNewCopy flushes it to the
    // disk; replaceByNewCopy, after that flush, renames it over the stamp
    // file and flushes the directory unless the caller does that itself;
    // discardNewCopy drops it. A failed step deletes the new copy.
    const char* saveNewCopy() const;
    const char* flushNewCopy() const;
    const char* replaceByNewCopy(bool flushDirectory) const;
    void discardNewCopy() const;

    // Sequence plus one, timestamp the current server time.
    ItemVersion& operator++();
    ItemVersion operator++(int);

    int getTimestamp() const { return timestamp; }
    const std::string& getPath() const { return path; }

private:
    std::string path;  // full path of the stamp file; empty when unbound
    int timestamp;     // server time of the last increment, 0 when never set
};

#endif
