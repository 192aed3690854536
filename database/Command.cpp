/*
 * Supplies the destructor and the default module index of commands.
 */
#include "database/Command.h"

namespace relationaldb {

Command::~Command() {}

int Command::getServerModuleIndex() const { return -1; }

}  // namespace relationaldb
