// ItemVersion: loading, saving and incrementing a directory's version stamp.
#include "database/ItemVersion.h"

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

const char* ItemVersion::save(const char* target) const {
    DBFILE* handle = nullptr;
    const char* err = db_fcopen_proc(target, SWrite, &handle, nullptr, cachePolicyPlain);
    if (err != nullptr)
        return err;
    TokenWriter writer(handle, target, true);
    const char* result = save(writer);
    // A failed write shows only when the stream is finished: report it, so
    // that a stamp that did not reach the disk is never taken as saved.
    const char* closed = writer.close();
    if (result != nullptr) {
        Str_Delete_Ex(nullptr, closed);
        return result;
    }
    return closed;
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
