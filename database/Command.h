// relationaldb::Command: the base of every relational command, the unit of
// work that a File Open with a cache policy above 2 carries as token text.
//
// The server holds a command only as an owned object: a query handle's query
// owns its command and destroys it through the virtual destructor. A command
// runs once, through the query that owns it, and writes its result token
// text into that query.
// Threads: the server's main thread only.
#ifndef VORDA_DATABASE_COMMAND_H
#define VORDA_DATABASE_COMMAND_H

#include "generic/Message.h"

namespace relationaldb {

class Query;

class Command {
public:
    Command() = default;
    virtual ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Runs the command, appending its result token text to the query's
    // result text; a failure is returned (or thrown) as a Message.
    virtual Message executeSql(Query& query) = 0;

    // The module the command reads, for the server's access check; -1 when
    // it names none.
    virtual int getServerModuleIndex() const;
};

}  // namespace relationaldb

#endif
