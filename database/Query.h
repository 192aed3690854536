// relationaldb::Query: runs exactly one relational command and hands its
// result token text out in pieces (the read step of a query handle).
//
// The query owns its command and destroys it with itself. The first
// fillBuffer runs the command; the result text then goes out in pieces of
// at most `max` bytes, and a piece shorter than `max` (empty when the text
// is a multiple of `max`) ends it. A command failure is returned by that
// first fillBuffer, with no bytes, and the command never runs again.
// Threads: the server's main thread only.
#ifndef VORDA_DATABASE_QUERY_H
#define VORDA_DATABASE_QUERY_H

#include <string>

#include "generic/Message.h"

namespace relationaldb {

class Command;

class Query {
public:
    // Takes the command over.
    explicit Query(Command* command);
    virtual ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Message fillBuffer(int max, char* buffer, int* count);
    // Runs the command once; later calls succeed at once.
    virtual Message executeCommand();
    Message copyToBuffer(int max, char* buffer, int* count);

    // Where the command writes its result token text.
    std::string& resultText() { return result; }
    Command* getCommand() const { return command; }

private:
    std::string result;
    size_t readPosition = 0;
    bool drained = false;
    bool executed = false;
    Command* command;
};

class QueryFactory {
public:
    // A new query (the caller's) that runs this one command; it keeps the
    // command.
    static Query* createQuery(Command* command);
};

}  // namespace relationaldb

#endif
