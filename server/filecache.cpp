// The open-file table.
#include "server/filecache.h"

#include <algorithm>

#include "database/dbfile.h"
#include "general/skip.h"
#include "general/strings.h"
#include "server/vordad.h"

namespace VordadProtocol {

filellist FileList;

namespace {

const char ProtocolArgumentError[] = "protocol argument error";

SKIP_Item_* fileList() {
    // Made on first use, so a registration works even before serv_initFileList was called. Look-up
    // and removal test the pointer instead, since a missing table has nothing to find.
    if (!FileList.list) serv_initFileList();
    return FileList.list;
}

// Releases both texts and the node but leaves node->file alone, as the handle is not the table's.
void freeNode(FileNode* node) {
    Str_Delete_Ex(nullptr, node->name);
    Str_Delete_Ex(nullptr, node->writeResult);
    delete node;
}

}  // namespace

void serv_initFileList() {
    if (!FileList.list) FileList.list = Skip_CreateM(static_cast<SKIP_COMPARE_FN>(nullptr), 5);
}

void serv_disposeFileList() {
    if (!FileList.list) return;
    // The list holds the nodes as plain numbers, so they must be freed while the walk can still
    // reach them.
    Skip_Apply(
        FileList.list, [](long, long value, void*) { freeNode(reinterpret_cast<FileNode*>(value)); },
        nullptr);
    Skip_Delete(FileList.list);
    FileList.list = nullptr;
}

const char* serv_addFile(const char* name, DBFILE* file, Process* c) {
    if (!file || !c) return ProtocolArgumentError;
    FileNode* node = new FileNode;
    node->file = file;
    int number = file->getHandle();
    // Two live handles under one number would hand one client the other's
    // file; the registration is refused instead.
    if (!Skip_Put(fileList(), number, reinterpret_cast<long>(node))) {
        delete node;
        return ProtocolArgumentError;
    }
    // The name is saved only once the number is accepted, so the refusal above has no text to
    // release.
    node->name = Str_Save_Ex(nullptr, name);
    c->openFiles.push_front(number);
    return nullptr;
}

const char* serv_lookupFile(int number, FileNode** out) {
    long value = 0;
    if (!FileList.list || !Skip_Find(FileList.list, number, &value)) {
        if (out) *out = nullptr;
        return ProtocolArgumentError;
    }
    if (out) *out = reinterpret_cast<FileNode*>(value);
    return nullptr;
}

const char* serv_removeFile(int number, Process* c) {
    long value = 0;
    // An unknown number leaves the connection's list alone too; serv_abandonAllLocks therefore
    // pops such a number itself.
    if (!FileList.list || !Skip_Find(FileList.list, number, &value)) return nullptr;
    Skip_DeleteEntry(FileList.list, number);
    // Pointers obtained earlier from serv_lookupFile for this number are dead from here on.
    freeNode(reinterpret_cast<FileNode*>(value));
    if (c) {
        auto it = std::find(c->openFiles.begin(), c->openFiles.end(), number);
        if (it != c->openFiles.end()) c->openFiles.erase(it);
    }
    return nullptr;
}

}  // namespace VordadProtocol
