/*
 * Refuses every command text. The caller's pointer is reset first, so a command it still held is
 * destroyed before the refusal, error 999 of facility 801, is returned.
 */
#include "database/CommandFactory.h"

extern const char Error_InvalidCommandToken_Mess_EN_PRIVATE[] = "The token is not valid command";
extern const char Error_InvalidCommandToken_G11NID[] = "Error_InvalidCommandToken";

namespace relationaldb {

char* CommandFactory::createCommand(std::string&, std::unique_ptr<Command>& command) {
    command.reset();
    FacilityMessage<RELATIONAL_FACILITY> refused(Error_InvalidCommandToken_Mess_EN_PRIVATE,
                                                 INVALID_COMMAND_TOKEN_ERROR);
    return refused;
}

}  // namespace relationaldb
