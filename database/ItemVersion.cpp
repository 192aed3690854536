// ItemVersion: loading, saving and incrementing a directory's version stamp.
#include "database/ItemVersion.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "database/TokenReader.h"
#include "database/TokenWriter.h"
#include "database/dbbasics.h"
#include "database/tokens.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "general/vorda_time.h"
#include "generic/Message.h"

const char* const ItemVersion::T_ServerTimeStamp = "ServerTimeStamp";
const char* const ItemVersion::T_Sequence = "Sequence";

namespace {

const unsigned kDebugLevel = 20;
const char kStampFile[] = "version9.ver";

const char* interned(const char* text) { return Str_Save_Ex(nullptr, text); }

}  // namespace

ItemVersion::ItemVersion(const char* directory) : LongUnsignedInteger(1u), timestamp(0) {
    if (directory == nullptr)
        return;  // unbound
    const char* dataDir = VordadProtocol::db_data_dir != nullptr ? VordadProtocol::db_data_dir : "";
    path = std::string(dataDir) + directory + "/" + kStampFile;
    DBFILE* handle = nullptr;
    const char* err = db_fcopen_proc(path.c_str(), SRead, &handle, nullptr, cachePolicyPlain);
    if (err != nullptr) {
        Str_Delete_Ex(nullptr, err);
        return;
    }
    TokenReader reader(handle, path, true);
    Str_Delete_Ex(nullptr, load(reader));
}

ItemVersion::~ItemVersion() {}

const char* ItemVersion::load(TokenReader& reader) {
    try {
        if (!reader.is(T_ServerTimeStamp))
            return interned("No timestamp part found in ItemVersion");
        timestamp = reader.expectInteger(T_ServerTimeStamp);
        if (!reader.is(T_Sequence))
            return interned("No version part found in ItemVersion");
        if (!setBase16(reader.expectString(T_Sequence)))
            return interned("Unable to set LUI from token stream");
        return nullptr;
    } catch (const Message& m) {
        const std::string& text = m.getEntryText(-1);
        Debug::Logger::getLogger().writeLn(
            kDebugLevel, "Exception caught while loading item version from token stream. Details: %s", text.c_str());
        Debug::Logger::getLogger().write(Debug::Logger::LogMinimal, "Failed to load ItemVersion: %s\n", text.c_str());
        return interned(text.c_str());
    }
}

const char* ItemVersion::save(TokenWriter& writer) const {
    try {
        writer.writeIntegerLn(T_ServerTimeStamp, timestamp);
        static_cast<ITokenWriter&>(writer).writeStringLn(T_Sequence, getBase16());
        return nullptr;
    } catch (const Message& m) {
        const std::string& text = m.getEntryText(-1);
        Debug::Logger::getLogger().write(Debug::Logger::LogMinimal, "Failed to save ItemVersion: %s\n", text.c_str());
        Debug::Logger::getLogger().writeLn(
            kDebugLevel, "Exception caught while saving the item version to the token stream. Details: %s",
            text.c_str());
        return interned(text.c_str());
    }
}

namespace {

// Writes the stamp as a token stream named `name` into the open handle,
// which stays open. A failed write shows only when the stream is finished:
// it is reported, so that a stamp that did not reach the file is never
// taken as saved.
const char* writeStamp(const ItemVersion& stamp, DBFILE* handle, const char* name) {
    db_ftoken_init(nullptr, nullptr, name, handle, 0, 0);
    const char* err;
    {
        TokenWriter writer;  // writes into the stream just opened
        err = stamp.save(writer);
    }
    const char* finished = token_close_opt(0);
    if (err == nullptr)
        return finished;
    Str_Delete_Ex(nullptr, finished);
    return err;
}

// Closes the handle; the first of the two error texts wins.
const char* closeKeepingFirst(DBFILE* handle, const char* err) {
    const char* closed = db_fclose(handle);
    if (err == nullptr)
        return closed;
    Str_Delete_Ex(nullptr, closed);
    return err;
}

// True when the path names a regular file or nothing: a stamp file that
// may be replaced by renaming a new copy over it.
bool replaceable(const char* path) {
    struct stat info;
    if (lstat(path, &info) != 0)
        return errno == ENOENT;
    return S_ISREG(info.st_mode);
}

std::string newCopyOf(const char* target) { return std::string(target) + DB_new_suffix; }

// Writes the stamp into the new copy beside the target and either flushes
// it to the disk (wait) or starts its write; a failure deletes the copy.
const char* writeNewCopy(const ItemVersion& stamp, const char* target, bool wait) {
    const std::string fresh = newCopyOf(target);
    DBFILE* handle = nullptr;
    const char* err = db_fcopen_proc(fresh.c_str(), SWrite, &handle, nullptr, cachePolicyPlain);
    if (err != nullptr)
        return err;
    err = writeStamp(stamp, handle, target);
    if (err == nullptr) {
        if (wait)
            err = db_fsync(handle);
        else
            db_fstart_flush(handle);
    }
    err = closeKeepingFirst(handle, err);
    if (err != nullptr)
        Str_Delete_Ex(nullptr, sys_unix_delete_file(fresh.c_str()));
    return err;
}

// Renames the flushed new copy over the target and, when asked, flushes the
// directory, which makes the rename last.
const char* putNewCopyInPlace(const char* target, bool flushDirectory) {
    const std::string fresh = newCopyOf(target);
    const char* err = sys_unix_rename_file(fresh.c_str(), target);
    if (err != nullptr) {
        Str_Delete_Ex(nullptr, sys_unix_delete_file(fresh.c_str()));
        return err;
    }
    if (!flushDirectory)
        return nullptr;
    const char* slash = strrchr(target, '/');
    if (slash == nullptr)
        return db_fsync_path(".", true);
    return db_fsync_path(slash == target ? "/" : std::string(target, static_cast<size_t>(slash - target)).c_str(),
                         true);
}

}  // namespace

// A stamp file is replaced by a new copy beside it, which reaches the disk
// before it is renamed over the stamp file; then the directory is flushed.
// A crash at any moment leaves the old stamp or the new one, never an empty
// or torn file, and a failed save leaves the old stamp as it was. Anything
// but a regular file (a device, a link) is written in place, as given.
const char* ItemVersion::save(const char* target) const {
    if (target == nullptr)
        return interned("null directory name");
    if (!replaceable(target)) {
        DBFILE* handle = nullptr;
        const char* err = db_fcopen_proc(target, SWrite, &handle, nullptr, cachePolicyPlain);
        if (err != nullptr)
            return err;
        return closeKeepingFirst(handle, writeStamp(*this, handle, target));
    }
    const char* err = writeNewCopy(*this, target, true);
    return err != nullptr ? err : putNewCopyInPlace(target, true);
}

const char* ItemVersion::saveNewCopy() const {
    if (path.empty())
        return interned("null directory name");
    return writeNewCopy(*this, path.c_str(), false);
}

const char* ItemVersion::flushNewCopy() const {
    if (path.empty())
        return interned("null directory name");
    const char* err = db_fsync_path(newCopyOf(path.c_str()).c_str(), false);
    if (err != nullptr)
        discardNewCopy();
    return err;
}

const char* ItemVersion::replaceByNewCopy(bool flushDirectory) const {
    if (path.empty())
        return interned("null directory name");
    return putNewCopyInPlace(path.c_str(), flushDirectory);
}

void ItemVersion::discardNewCopy() const {
    if (!path.empty())
        Str_Delete_Ex(nullptr, sys_unix_delete_file(newCopyOf(path.c_str()).c_str()));
}

const char* ItemVersion::save() const {
    if (path.empty()) {
        pvk_assert_fn("Internal error: attempting to save to unbound directory", __FILE__, __LINE__);
        return interned("null directory name");
    }
    return save(path.c_str());
}

ItemVersion& ItemVersion::operator++() {
    LongUnsignedInteger::operator++();
    timestamp = static_cast<int>(::timestamp());
    return *this;
}

ItemVersion ItemVersion::operator++(int) {
    ItemVersion old(*this);
    ++*this;
    return old;
}
