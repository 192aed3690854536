// relationaldb::CommandFactory: builds a relational command from its token
// text, the first token naming the command's class.
//
// No command class is registered in this build, so every text is refused.
// Threads: the server's main thread only.
#ifndef VORDA_DATABASE_COMMANDFACTORY_H
#define VORDA_DATABASE_COMMANDFACTORY_H

#include <memory>
#include <string>

#include "database/Command.h"

extern const char Error_InvalidCommandToken_Mess_EN_PRIVATE[];  // "The token is not valid command"
extern const char Error_InvalidCommandToken_G11NID[];

namespace relationaldb {

// Error number of a text that names no command.
constexpr int INVALID_COMMAND_TOKEN_ERROR = 999;
// Facility of the relational commands' messages.
constexpr int RELATIONAL_FACILITY = 801;

class CommandFactory {
public:
    // Null with `command` owning the new command, or the text of the
    // failure message as an interned text (the caller releases it with
    // Str_Delete_Ex).
    static char* createCommand(std::string& text, std::unique_ptr<Command>& command);
};

}  // namespace relationaldb

#endif
