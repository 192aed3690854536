/*
 * Runs a command at most once and deals its result text out from a moving read position.
 * fillBuffer runs the command before it copies anything, and a failed command ends that call with
 * a count of 0.
 */
#include "database/Query.h"

#include <cstring>

#include "database/Command.h"

namespace relationaldb {

Query::Query(Command* c) : command(c) {}

Query::~Query() { delete command; }

Message Query::executeCommand() {
    if (executed) return Message();
    executed = true;   // set first: a command that throws never runs twice
    if (!command) return Message();
    try {
        return command->executeSql(*this);
    } catch (const Message& failure) {
        return failure;
    }
}

Message Query::copyToBuffer(int max, char* buffer, int* count) {
    *count = 0;
    if (drained || max <= 0 || !buffer) return Message();
    size_t left = result.size() - readPosition;
    // With 10 bytes of text and max 4, successive calls give 4, 4 and 2 bytes.
    size_t n = left < static_cast<size_t>(max) ? left : static_cast<size_t>(max);
    if (n > 0) memcpy(buffer, result.data() + readPosition, n);
    readPosition += n;
    *count = static_cast<int>(n);
    if (readPosition >= result.size()) {
        // The text is out: a later call gives an empty piece.
        drained = true;
        readPosition = 0;
        // Swapping with an empty string gives up the text's memory at once, which clear() need not
        // do.
        std::string().swap(result);
    }
    return Message();
}

Message Query::fillBuffer(int max, char* buffer, int* count) {
    if (count) *count = 0;
    if (!count) return Message();
    Message outcome = executeCommand();
    if (!outcome.isSuccessMessage()) return outcome;
    return copyToBuffer(max, buffer, count);
}

Query* QueryFactory::createQuery(Command* command) { return new Query(command); }

}  // namespace relationaldb
