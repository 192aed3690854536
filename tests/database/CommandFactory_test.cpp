// The command factory refuses every text while no command class exists.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "database/CommandFactory.h"
#include "general/strings.h"

namespace {

// Gives the factory an empty text, a text that looks like a command and one of 70000 characters;
// each must return the same error text, freed here, and leave the command pointer null.
TEST(CommandFactory, RefusesEveryTextAsNoValidCommand) {
    for (std::string text : {std::string(), std::string("DiscussionQuery 1"), std::string(70000, 'x')}) {
        std::unique_ptr<relationaldb::Command> command;
        char* err = relationaldb::CommandFactory::createCommand(text, command);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, "The token is not valid command\n");
        EXPECT_EQ(command, nullptr);
        Str_Delete_Ex(nullptr, err);
    }
}

}  // namespace
