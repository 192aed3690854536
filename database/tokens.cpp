// Token streams: stream records, the process-wide current stream, byte
// transfer (plain and zlib), the token scanner and the value readers/writers.
#include "database/tokens.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "general/debug.h"
#include "general/error.h"
#include "general/maths.h"
#include "general/runtime_info.h"
#include "general/stack.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "general/vorda_time.h"

// Writes and reads nested elements such as "<name <value> > " on one current stream, ctd, which
// db_ftoken_init opens and token_close_opt ends, restoring the stream suspended below it on
// token_stack. Output goes from the put functions through token_putc into a 4096-byte buffer, then
// straight or through deflate to writeData. Input returns through readData, fillInput and
// token_getc to get_next_token, which leaves text in tokenbuff and extras and its state in the
// pending flags. Callers test with is_token, consume with get_token, then read a value. The first
// error stays in the record and stops further transfer.
#define VORDA_TOKEN(name, text) const char* const name = text;
#include "database/token_names.def"
#undef VORDA_TOKEN

// Both markers must be exactly kMarkerLength characters, trailing space included: they are copied
// and compared by that length, without their terminator.
const char BinData[] = "BINDATA ";
const char TxtData[] = "TXTDATA ";
// Consulted when a stream is opened for output, so a change does not affect a stream that is
// already open.
int CompressData = 1;
int CompressLevel = 1;

namespace {

const int kMarkerLength = 8;
const int kChunkText = 999;  // characters per token-text chunk

// These texts have static storage, so token_data::error can point at one and token_close_opt can
// still return it after the record has been freed.
const char kDatabaseError[] = "database error";
const char kReadFailed[] = "read failed";
const char kWriteFailed[] = "write failed";
const char kCloseFailed[] = "close file failed";
const char kNoFileOpen[] = "no file is currently open";
const char kOpenForInput[] = "file is open for input";
const char kOpenForOutput[] = "file is open for output";
const char kUnknownIO[] = "Unknown I/O failure";
const char kUnableToRead[] = "Unable to read data from token stream";
const char kNotConvertible[] = "Data is not in a format that can be converted";
const char kMemoryRead[] = "Unable to read from memory buffer";
const char kMemoryWrite[] = "Unable to write to memory buffer";

// A token text longer than tokenbuff holds continues in this chain.
struct TokenChunk {
    // The extra byte keeps a terminator behind a full chunk; storeTokenChar relies on the chunk
    // being zeroed rather than writing one.
    char text[kChunkText + 1];
    TokenChunk* next;
};

// The current stream, or null. The free functions below act on it, so a new record must be
// installed here before token_puts or token_getc can serve it.
token_data* ctd = nullptr;
// Suspended streams, innermost on top. Created at the first nested opening and then kept for
// reuse, so its top can be null while the stack itself exists.
STK_* token_stack = nullptr;
// First 999 characters of the last token text, always terminated. The scanner's text is shared by
// all streams, which is why a suspended stream has to save its own copy.
char tokenbuff[kChunkText + 1];
TokenChunk* extras = nullptr;
TokenChunk* extrasTail = nullptr;
// Length of the whole token text, chunks included. With clen 1500, tokenbuff holds 999 characters
// and the first chunk 501.
int clen = 0;
// Number of ">" bytes that get_text took into its text but that may really have closed elements.
// is_token uses them up when the end token is asked for.
int might_have_got_end_token = 0;
char integerBuffer[32];
char realBuffer[32];

// The empty text that the file-only form of db_ftoken_init hands on.
std::string noMemoryText;

// Leaves clen and tokenbuff alone, so callers reset those as well; otherwise clen would still
// count characters whose chunks are gone.
void freeExtras() {
    while (extras != nullptr) {
        TokenChunk* next = extras->next;
        delete extras;
        extras = next;
    }
    extrasTail = nullptr;
}

// Character i of the last token text (i < clen).
inline char tokenChar(int i) {
    // Index 1000 lies past tokenbuff: less 999 it becomes 1, the second character of the first
    // chunk. Index 1998 becomes 999, so the loop moves on to character 0 of the second chunk.
    if (i < kChunkText)
        return tokenbuff[i];
    i -= kChunkText;
    TokenChunk* c = extras;
    while (i >= kChunkText) {
        c = c->next;
        i -= kChunkText;
    }
    return c->text[i];
}

inline void storeTokenChar(char ch) {
    if (clen < kChunkText) {
        tokenbuff[clen++] = ch;
        tokenbuff[clen] = '\0';
        return;
    }
    // Zero means the previous chunk is full or there is none yet. At clen 999 this gives 0 and
    // starts the first chunk, at 1000 it gives 1, and at 1998 it gives 0 again and starts the
    // second.
    int inChunk = (clen - kChunkText) % kChunkText;
    if (inChunk == 0) {
        TokenChunk* c = new TokenChunk();  // zeroed
        if (extrasTail != nullptr)
            extrasTail->next = c;
        else
            extras = c;
        extrasTail = c;
    }
    extrasTail->text[inChunk] = ch;
    ++clen;
}

// Joins tokenbuff and the chunks by length, not by terminator, so the copy has exactly clen
// characters.
std::string tokenText() {
    std::string text;
    text.reserve(clen);
    int first = clen < kChunkText ? clen : kChunkText;
    text.append(tokenbuff, first);
    int left = clen - first;
    for (TokenChunk* c = extras; c != nullptr && left > 0; c = c->next) {
        int n = left < kChunkText ? left : kChunkText;
        text.append(c->text, n);
        left -= n;
    }
    return text;
}

// Puts a saved text back as if it had just been scanned, rebuilding the chunk chain for texts
// longer than tokenbuff.
void setTokenText(const std::string& text) {
    freeExtras();
    clen = 0;
    tokenbuff[0] = '\0';
    for (char ch : text)
        storeTokenChar(ch);
}

// Keeps the first failure, since later ones are usually its consequences. A null text still marks
// the stream as failed, because a null error field means no error.
void setError(token_data* td, const char* text) {
    if (td->error == nullptr)
        td->error = text != nullptr ? text : kDatabaseError;
}


std::string memoryName(const token_data* td) {
    return td->file != nullptr ? DBFILE_fullFilename(td->file) : std::string();
}

void new_inited_buffer(token_data* td) {
    td->buffer = new unsigned char[token_data::bufferSize];
    td->position = 0;
    td->count = 0;
}

// Sets up the two buffers and the compressor; false (with the stream's
// error set) when zlib refuses.
bool new_inited_zfp(token_data* td) {
    td->buffer = new unsigned char[token_data::bufferSize];
    td->outBuffer = new unsigned char[token_data::bufferSize];
    td->position = 0;
    td->count = 0;
    // The parentheses zero the structure, which makes zlib use its default allocator; next_in and
    // avail_in must also be set before inflateInit looks at them.
    td->compressor = new z_stream();
    z_stream* z = td->compressor;
    z->next_in = td->buffer;
    z->avail_in = 0;
    int rc = td->input ? inflateInit(z) : deflateInit(z, CompressLevel);
    if (rc != Z_OK) {
        // The pointer is cleared so that freeRecord does not call inflateEnd or deflateEnd on a
        // compressor that was not initialised.
        delete z;
        td->compressor = nullptr;
        setError(td, td->input ? kReadFailed : kWriteFailed);
        return false;
    }
    td->compressed = true;
    return true;
}

// Writes the filled part of the output buffer to the file.
bool flushDeflated(token_data* td) {
    z_stream* z = td->compressor;
    // avail_out counts the free bytes, so the difference is what deflate produced: with 4000 free,
    // 96 bytes are written.
    int n = token_data::bufferSize - static_cast<int>(z->avail_out);
    if (n > 0) {
        const char* err = td->writeData(td->outBuffer, n);
        if (err != nullptr) {
            setError(td, err);
            return false;
        }
    }
    // The whole buffer is offered again, so deflate can continue at once and no output is carried
    // over between calls.
    z->next_out = td->outBuffer;
    z->avail_out = token_data::bufferSize;
    return true;
}

// Runs deflate over the whole input buffer (flush Z_NO_FLUSH or Z_FINISH).
bool deflateBuffered(token_data* td, int flush) {
    // On output avail_in doubles as the fill count that token_putc advances, so deflate is pointed
    // at the start of the buffer and consumes what was stored there.
    z_stream* z = td->compressor;
    z->next_in = td->buffer;
    z->next_out = td->outBuffer;
    z->avail_out = token_data::bufferSize;
    for (;;) {
        int rc = deflate(z, flush);
        if (rc == Z_STREAM_ERROR) {
            // zlib sets no errno: its failures are plain write failures.
            setError(td, kWriteFailed);
            return false;
        }
        // Must be read before flushDeflated resets avail_out. A completely filled output buffer
        // means deflate may hold more, even when all input has been taken.
        bool outputPending = z->avail_out == 0;
        if (!flushDeflated(td))
            return false;
        // Finishing has to go on until Z_STREAM_END, because the end of the compressed data may
        // need several output buffers. Without a flush it is enough that the input is used up and
        // the output buffer was not filled.
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END)
                break;
        } else if (z->avail_in == 0 && !outputPending) {
            break;
        }
    }
    // Leaves the input buffer empty with next_in at its start, the state token_putc needs to store
    // the next byte at index 0.
    z->next_in = td->buffer;
    z->avail_in = 0;
    return true;
}

// Refills the buffer the next byte comes from; false at end of input or on
// error.
bool fillInput(token_data* td) {
    // Called once the buffered bytes are used up, as it overwrites them. Plain input is read into
    // buffer; compressed input is read into buffer and inflated into outBuffer, which position and
    // count then index.
    if (td->error != nullptr)
        return false;
    if (!td->compressed) {
        int got = 0;
        const char* err = td->readData(td->buffer, token_data::bufferSize, &got);
        if (err != nullptr) {
            setError(td, err);
            return false;
        }
        td->position = 0;
        td->count = got;
        return got > 0;
    }
    z_stream* z = td->compressor;
    // Bytes after the end of the zlib data are not read as content; the stream simply ends there.
    if (td->zstreamEnded)
        return false;
    td->position = 0;
    td->count = 0;
    // Repeats until inflate yields at least one byte, since a block of input may be consumed
    // without producing output.
    for (;;) {
        z->next_out = td->outBuffer;
        z->avail_out = token_data::bufferSize;
        // Input left over from the previous call is used first; refilling earlier would overwrite
        // compressed bytes that inflate has not seen.
        if (z->avail_in == 0) {
            int got = 0;
            const char* err = td->readData(td->buffer, token_data::bufferSize, &got);
            if (err != nullptr) {
                setError(td, err);
                return false;
            }
            if (got == 0) {
                // The file ended inside the compressed data: truncated.
                setError(td, kReadFailed);
                return false;
            }
            z->next_in = td->buffer;
            z->avail_in = static_cast<uInt>(got);
        }
        int rc = inflate(z, Z_NO_FLUSH);
        int produced = token_data::bufferSize - static_cast<int>(z->avail_out);
        // The last call can deliver bytes together with the end. They are handed out now, and the
        // flag makes the next refill report the end.
        if (rc == Z_STREAM_END) {
            td->zstreamEnded = true;
            td->count = produced;
            return produced > 0;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            // zlib sets no errno: its failures are plain read failures.
            setError(td, kReadFailed);
            return false;
        }
        if (produced > 0) {
            td->count = produced;
            return true;
        }
        // No progress despite remaining input and a whole free output buffer cannot be cured by
        // another round. With avail_in at 0 the same code just asks for more input, which the loop
        // reads.
        if (rc == Z_BUF_ERROR && z->avail_in != 0) {
            setError(td, kReadFailed);
            return false;
        }
    }
}

// The scanner's bytes are in outBuffer when inflated and in buffer when plain; position and count
// apply to whichever this returns.
inline const unsigned char* currentBytes(token_data* td) {
    return td->compressed ? td->outBuffer : td->buffer;
}

// Writes out what an output stream still buffers.
void token_flush(token_data* td) {
    if (td->error != nullptr)
        return;
    if (td->compressed) {
        deflateBuffered(td, Z_FINISH);
        return;
    }
    if (td->count > 0) {
        const char* err = td->writeData(td->buffer, td->count);
        if (err != nullptr)
            setError(td, err);
        td->count = 0;
    }
}

void freeRecord(token_data* td) {
    // The end call must match the direction the compressor was initialised for, and must precede
    // the delete because it frees zlib's internal state.
    if (td->compressor != nullptr) {
        if (td->input)
            inflateEnd(td->compressor);
        else
            deflateEnd(td->compressor);
        delete td->compressor;
    }
    delete[] td->buffer;
    delete[] td->outBuffer;
    delete td->savedToken;
    delete td;
}

// Writes through token_puts, so td must already be the current stream. Null and empty words are
// left out together with their space.
void writeHeader(token_data* td, const char* word1, const char* word2, const char* name) {
    char line[160];
    snprintf(line, sizeof line, "Version:%d, Build:%d ", token_data::currentTokenStreamFormatVersion,
             VORDA_BUILD_NUMBER);
    token_puts(line);
    const char* words[3] = {word1, word2, name};
    for (const char* w : words) {
        if (w != nullptr && *w != '\0') {
            token_puts(w);
            token_putc(' ');
        }
    }
    time_t now = timestamp();
    char when[64];
    // The text from ctime_r ends in a newline, and that newline ends the header line read back at
    // opening. The substitute is 24 blanks and a newline, so the line still ends.
    if (ctime_r(&now, when) == nullptr)
        snprintf(when, sizeof when, "%24s\n", "");
    token_puts(when);
    td->dataFormatVersion = token_data::currentTokenStreamFormatVersion;
}

// Whitespace skip that counts newlines; returns the next byte unconsumed.
int skipWhitespace() {
    for (;;) {
        // Peeking leaves the first other byte in place, so callers can decide what it means before
        // consuming it.
        int c = token_peekc();
        if (c < 0 || !isspace(c))
            return c;
        token_getc();
        if (c == '\n')
            ctd->lineNumber = ctd->lineNumber + 1;
    }
}

// A value of any kind must be pending: token and end, no end of input.
bool valuePending(token_data* td) {
    // Scans only when nothing is pending, so a failed reader can be followed by another on the
    // same text. For "<5>" the scan sets both flags: text "5" pending and its ">" read.
    if (!td->tokenPending && !td->endPending)
        get_next_token();
    return td->error == nullptr && td->tokenPending && td->endPending && !td->eofSeen;
}

void consumeValue(token_data* td) {
    // A value owns its closing ">", so both flags go together; the ">" of the surrounding element
    // is still to be scanned.
    td->tokenPending = false;
    td->endPending = false;
}

bool matchesName(const char* name) {
    // The name must be followed by whitespace or the end of the text. The writer's "<abc <5> > "
    // yields the text "abc ", which matches "abc" but not "ab".
    int n = static_cast<int>(strlen(name));
    if (clen < n)
        return false;
    for (int i = 0; i < n; ++i) {
        if (tokenChar(i) != name[i])
            return false;
    }
    return clen == n || isspace(static_cast<unsigned char>(tokenChar(n)));
}

}  // namespace

// ---- Byte transfer ----

const char* token_data::readData(unsigned char* into, int wanted, int* got) {
    *got = 0;
    // A memory read past the end yields 0 bytes and no error, which fillInput treats as the end of
    // a plain stream.
    if (!memory)
        return db_fread(file, wanted, reinterpret_cast<char*>(into), got);
    try {
        size_t size = memoryText->size();
        size_t n = memoryPosition < size ? size - memoryPosition : 0;
        if (n > static_cast<size_t>(wanted))
            n = static_cast<size_t>(wanted);
        memcpy(into, memoryText->data() + memoryPosition, n);
        memoryPosition += n;
        *got = static_cast<int>(n);
        return nullptr;
    } catch (const std::exception&) {
        Debug::Logger::getLogger().writeLn(20,
            "Exception attempting to read the specified number of bytes from either DBFILE or memory buffer: %s",
            memoryName(this).c_str());
        pvk_assert_fn(kMemoryRead, __FILE__, __LINE__);
        return kMemoryRead;
    }
}

const char* token_data::writeData(const unsigned char* from, int n) {
    if (!memory) {
        int written = 0;
        const char* err = db_fwrite(file, n, reinterpret_cast<const char*>(from), &written);
        if (err != nullptr)
            return err;
        // A short write counts as a failure even when the file layer reports no error.
        return written < n ? kDatabaseError : nullptr;
    }
    try {
        memoryText->append(reinterpret_cast<const char*>(from), static_cast<size_t>(n));
        return nullptr;
    } catch (const std::exception&) {
        Debug::Logger::getLogger().writeLn(20,
            "Exception attempting to write the specified number of bytes from either DBFILE or memory buffer: %s",
            memoryName(this).c_str());
        pvk_assert_fn(kMemoryWrite, __FILE__, __LINE__);
        return kMemoryWrite;
    }
}

// ---- Opening and closing ----

const char* db_ftoken_init(const char* word1, const char* word2, const char* name, DBFILE* file,
                           unsigned input, unsigned memory) {
    // Emptied at each such opening so that text left from an earlier use is not carried over.
    noMemoryText.clear();
    return db_ftoken_init(word1, word2, name, file, noMemoryText, input, memory);
}

// Same operation with the text and file arguments in the other order.
const char* db_ftoken_init(const char* word1, const char* word2, const char* name, std::string& text,
                           DBFILE* file, unsigned input, unsigned memory) {
    return db_ftoken_init(word1, word2, name, file, text, input, memory);
}

const char* db_ftoken_init(const char* word1, const char* word2, const char* name, DBFILE* file,
                           std::string& text, unsigned input, unsigned memory) {
    // Only the scanner's shared globals need saving. Position, flags and line number live in the
    // record and survive suspension by themselves.
    if (ctd != nullptr) {
        if (token_stack == nullptr)
            token_stack = new STK_{nullptr};
        // The scanner's buffers are shared: keep the pending token whole (of
        // any length) and the raw-text end count with the suspended stream.
        if (ctd->tokenPending)
            ctd->savedToken = new std::string(tokenText());
        // Kept apart from the saved text, because it can be non-zero while no token is pending.
        ctd->savedPossibleEnds = might_have_got_end_token;
        token_stack->top = new STK_Node_{token_stack->top, ctd};
    }
    // Value-initialised, so pointers, flags and counts not assigned below start as null, false or
    // zero; freeRecord depends on that after a failed opening.
    token_data* td = new token_data();
    td->lineNumber = 1;
    td->input = input != 0;
    // Stays in force when an input header has no readable version number.
    td->dataFormatVersion = 5;
    td->name = name != nullptr ? name : "";
    td->file = file;
    // The caller's string is borrowed, not copied, so it must outlive the stream.
    td->memoryText = &text;
    td->memoryPosition = 0;
    td->memory = memory != 0;
    // Must come before the header is handled, since read_line_no_string_table and writeHeader work
    // on the current stream. From here on failures are kept in the record and null is returned, so
    // look at token_read_failed or token_write_failed; the stream stays current until it is
    // closed.
    ctd = td;
    might_have_got_end_token = 0;

    if (td->input) {
        // Read directly, before a buffer exists, because these 8 bytes are never compressed and
        // decide which kind of buffer is set up. Anything other than BinData is read as plain
        // text.
        unsigned char marker[kMarkerLength];
        int got = 0;
        const char* err = td->readData(marker, kMarkerLength, &got);
        if (err != nullptr || got < kMarkerLength) {
            setError(td, err != nullptr ? err : kDatabaseError);
            return nullptr;
        }
        if (memcmp(marker, BinData, kMarkerLength) == 0) {
            if (!new_inited_zfp(td))
                return nullptr;
        } else {
            new_inited_buffer(td);
        }
        // Consumes the whole header line, so the scanner starts at the first element. For
        // compressed input this already goes through inflate.
        std::string header = read_line_no_string_table();
        int version = 0, build = 0;
        if (sscanf(header.c_str(), "Version:%d, Build:%d ", &version, &build) >= 1)
            td->dataFormatVersion = version;
        return nullptr;
    }

    if (td->memory || CompressData == 0) {
        new_inited_buffer(td);
        // The plain marker just becomes the first 8 buffered bytes and goes out with the first
        // block.
        memcpy(td->buffer, TxtData, kMarkerLength);
        td->count = kMarkerLength;
    } else {
        if (!new_inited_zfp(td))
            return nullptr;
        // Written straight to the file, bypassing deflate. It has to precede any compressed
        // output, which is first written when a buffer fills or the stream is closed.
        const char* err = td->writeData(reinterpret_cast<const unsigned char*>(BinData), kMarkerLength);
        if (err != nullptr) {
            setError(td, err);
            return nullptr;
        }
    }
    writeHeader(td, word1, word2, name);
    return nullptr;
}

const char* token_close() { return token_close_opt(1); }

// Ends the current stream and resumes the one it suspended. With closeFile 0 the buffered output
// is still written, but the file handle is left open.
const char* token_close_opt(unsigned closeFile) {
    token_data* td = ctd;
    if (td == nullptr)
        return kCloseFailed;
    const char* result = nullptr;
    if (td->memory) {
        // Flushing comes before the result is taken, so a failure in the last block is reported,
        // and before db_fclose, while the file can still be written.
        if (!td->input)
            token_flush(td);
        result = td->error;
    } else if (td->file != nullptr) {
        if (!td->input)
            token_flush(td);
        if (closeFile) {
            const char* closeErr = db_fclose(td->file);
            td->file = nullptr;
            // The stream's own error takes precedence over the close error, which is then released
            // because nobody will receive it. The pointer comparison avoids releasing a text that
            // is about to be returned.
            if (td->error != nullptr && closeErr != nullptr && closeErr != td->error)
                Str_Delete_Ex(nullptr, closeErr);
            result = td->error != nullptr ? td->error : closeErr;
        } else {
            result = td->error;
        }
    } else {
        result = td->error != nullptr ? td->error : kCloseFailed;
    }
    freeRecord(td);
    ctd = nullptr;
    // The finished stream's token text is dropped first; the resumed stream then gets back its own
    // saved text, if one was pending.
    freeExtras();
    clen = 0;
    tokenbuff[0] = '\0';
    might_have_got_end_token = 0;
    if (token_stack != nullptr && token_stack->top != nullptr) {
        ctd = static_cast<token_data*>(Stk_PopMbr(token_stack));
        if (ctd->savedToken != nullptr) {
            setTokenText(*ctd->savedToken);
            delete ctd->savedToken;
            ctd->savedToken = nullptr;
        }
        might_have_got_end_token = ctd->savedPossibleEnds;
    }
    return result;
}

void token_set_compression(int level) {
    // Accepts zlib's range, where -1 selects its default level; other values change nothing. Level
    // 0 turns compression off, so later file streams are written plain.
    if (level < -1 || level > 9)
        return;
    CompressLevel = level;
    CompressData = level != 0;
}

// ---- Writing ----

bool token_putc(int byte) {
    token_data* td = ctd;
    if (td == nullptr || td->input || td->error != nullptr)
        return false;
    if (!td->compressed) {
        // There is room on entry, because a full buffer is written out as soon as its last byte
        // arrives.
        td->buffer[td->count++] = static_cast<unsigned char>(byte);
        if (td->count == token_data::bufferSize) {
            const char* err = td->writeData(td->buffer, td->count);
            td->count = 0;
            if (err != nullptr) {
                setError(td, err);
                return false;
            }
        }
        return true;
    }
    z_stream* z = td->compressor;
    // Here the full buffer is emptied before the next byte. After 4096 bytes avail_in is 4096; the
    // next call deflates them, avail_in returns to 0 and the byte goes to index 0.
    if (z->avail_in == static_cast<uInt>(token_data::bufferSize) && !deflateBuffered(td, Z_NO_FLUSH))
        return false;
    td->buffer[z->avail_in++] = static_cast<unsigned char>(byte);
    return true;
}

bool token_puts(const char* text) {
    if (text == nullptr)
        return ctd != nullptr && ctd->error == nullptr;
    for (const char* p = text; *p != '\0'; ++p) {
        if (!token_putc(static_cast<unsigned char>(*p)))
            return false;
    }
    return ctd != nullptr && ctd->error == nullptr;
}

bool output_indent(int n) {
    for (int i = 0; i < n; ++i) {
        if (!token_putc(' '))
            return false;
    }
    return ctd != nullptr && ctd->error == nullptr;
}

bool end_line() { return token_putc('\n'); }

// Leaves the element open: the caller adds values or nested elements and closes it, for instance
// with end_token.
bool put_token(int indent, const char* name) {
    return output_indent(indent) && token_putc('<') && token_puts(name) && token_putc(' ');
}

bool put_string(const char* text) {
    if (!token_putc('<'))
        return false;
    if (text != nullptr) {
        for (const char* p = text; *p != '\0'; ++p) {
            // Escapes the three characters the scanner treats specially: a<b goes out as "<a\<b>
            // ", and get_next_token drops the backslash again. A null text is written like an
            // empty one, "<> ".
            if ((*p == '<' || *p == '>' || *p == '\\') && !token_putc('\\'))
                return false;
            if (!token_putc(static_cast<unsigned char>(*p)))
                return false;
        }
    }
    return token_putc('>') && token_putc(' ');
}

bool put_integer(int n) {
    snprintf(integerBuffer, sizeof integerBuffer, "%d", n);
    return token_putc('<') && token_puts(integerBuffer) && token_putc('>') && token_putc(' ');
}

bool put_real(double x) {
    // "%f" writes six decimals, so 0.1234567 is stored as 0.123457. The result counts the
    // characters needed: 31 fit the buffer with their terminator, while 1e30 needs 38 and takes
    // the branch below.
    int written = snprintf(realBuffer, sizeof realBuffer, "%f", x);
    if (written < 0 || written >= static_cast<int>(sizeof realBuffer)) {
        // Values too large for the fixed buffer still go out whole.
        std::string text(static_cast<size_t>(snprintf(nullptr, 0, "%f", x)) + 1, '\0');
        snprintf(&text[0], text.size(), "%f", x);
        return token_putc('<') && token_puts(text.c_str()) && token_putc('>') && token_putc(' ');
    }
    return token_putc('<') && token_puts(realBuffer) && token_putc('>') && token_putc(' ');
}

bool put_token_string(int indent, const char* name, const char* text) {
    // Writes a complete element on one line: name "abc" with text "x" becomes "<abc <x> > ". The
    // first ">" closes the value, the second the element.
    return put_token(indent, name) && put_string(text) && token_putc('>') && token_putc(' ');
}

bool put_token_integer(int indent, const char* name, int n) {
    return put_token(indent, name) && put_integer(n) && token_putc('>') && token_putc(' ');
}

bool put_token_real(int indent, const char* name, double x) {
    return put_token(indent, name) && put_real(x) && token_putc('>') && token_putc(' ');
}

bool end_token(int indent) { return output_indent(indent) && token_putc('>') && token_putc('\n'); }

// ---- Reading ----

int token_getc() {
    token_data* td = ctd;
    if (td == nullptr || !td->input || td->error != nullptr || td->buffer == nullptr)
        return -1;
    // Bytes are returned as unsigned values from 0 to 255, so -1 stays distinct and can mean end
    // of input, an error or a stream that is not readable.
    if (td->position >= td->count && !fillInput(td))
        return -1;
    return currentBytes(td)[td->position++];
}

int token_peekc() {
    token_data* td = ctd;
    if (td == nullptr || !td->input || td->error != nullptr || td->buffer == nullptr)
        return -1;
    if (td->position >= td->count && !fillInput(td))
        return -1;
    return currentBytes(td)[td->position];
}

// Scans one step and sets the flags: a text ended by "<" is a name with content to follow, a text
// ended by ">" is a value or an element without content, and a lone ">" closes an element.
void get_next_token() {
    token_data* td = ctd;
    if (td == nullptr)
        return;
    if (td->error != nullptr) {
        td->tokenPending = false;
        td->openingRead = false;
        td->endPending = false;
        return;
    }
    td->tokenPending = false;
    td->endPending = false;
    // After a name the "<" of the next text is already consumed, so the text starts right here and
    // its leading whitespace is kept.
    if (!td->openingRead) {
        int c = skipWhitespace();
        if (c < 0) {
            td->eofSeen = true;
            return;
        }
        // Consumes the byte that was peeked. Whatever it is, other than ">", it is taken as the
        // opening of a token and is not stored.
        token_getc();
        if (c == '>') {
            td->endPending = true;
            return;
        }
    }
    td->openingRead = false;
    freeExtras();
    clen = 0;
    tokenbuff[0] = '\0';
    for (;;) {
        int c = token_getc();
        if (c < 0) {
            // The partial text is marked pending, but eofSeen makes is_token and valuePending
            // refuse it.
            td->tokenPending = true;
            td->eofSeen = true;
            return;
        }
        if (c == '<') {
            td->tokenPending = true;
            td->openingRead = true;
            return;
        }
        if (c == '>') {
            td->tokenPending = true;
            td->endPending = true;
            return;
        }
        // The escaped byte is stored without being examined, so "\>" adds ">" to the text instead
        // of ending it. A backslash as the very last byte is kept itself.
        if (c == '\\') {
            int next = token_getc();
            if (next < 0) {
                storeTokenChar('\\');
                td->tokenPending = true;
                td->eofSeen = true;
                return;
            }
            c = next;
        }
        if (c == '\n')
            td->lineNumber = td->lineNumber + 1;
        storeTokenChar(static_cast<char>(c));
    }
}

// Tests without consuming, so a caller can try several names in turn against the same pending
// token.
bool is_token(const char* name) {
    token_data* td = ctd;
    if (td == nullptr || td->error != nullptr)
        return false;
    // Compares pointers, not texts, so the end token is recognised only through the constant
    // itself.
    bool endToken = name == T_EndToken;
    if (!endToken) {
        // Asking for a name drops the raw-text ends still in doubt.
        might_have_got_end_token = 0;
    } else if (!td->endPending && might_have_got_end_token != 0) {
        // The element's ">" was already read as part of a raw text.
        if (skipWhitespace() != '>') {
            --might_have_got_end_token;
            td->endPending = true;
            return true;
        }
    }
    if (!td->tokenPending && !td->endPending && !td->eofSeen)
        get_next_token();
    if (td->eofSeen)
        return false;
    // While a text is also pending, the ">" belongs to that text, which has to be consumed first.
    if (endToken)
        return td->endPending && !td->tokenPending;
    if (td->endPending && !td->tokenPending)
        return false;
    return td->tokenPending && matchesName(name);
}

// Consumes what is_token confirmed. On a mismatch it reports through parse_error and leaves the
// token pending, so the caller can still examine or skip it.
bool get_token(const char* name) {
    token_data* td = ctd;
    if (td == nullptr || td->error != nullptr)
        return false;
    if (!is_token(name)) {
        parse_error(name == T_EndToken ? ">" : name);
        return false;
    }
    if (name == T_EndToken)
        td->endPending = false;
    else
        td->tokenPending = false;
    return true;
}

void skip_token() {
    token_data* td = ctd;
    if (td == nullptr)
        return;
    // Skips one item per call, text before end. A value with both flags set therefore takes two
    // calls.
    if (td->tokenPending)
        td->tokenPending = false;
    else
        td->endPending = false;
}

// Set by the token scanner, not by token_getc, so reading raw bytes or lines up to the end does
// not turn this true.
bool got_eof() { return ctd != nullptr && ctd->eofSeen; }

// Integer and real tokens differ only in their conversion and the word the
// parse error names.
template <typename T>
static const char* getNumber(T& value, bool (*convert)(const char*, T*), const char* what) {
    token_data* td = ctd;
    // The result is zero on any failure. An unconverted token stays pending, so it can still be
    // read another way, for example as a string.
    value = T();
    if (td == nullptr || td->error != nullptr)
        return kUnknownIO;
    if (!valuePending(td)) {
        if (td->error != nullptr)
            return kUnknownIO;
        parse_error(what);
        return kUnableToRead;
    }
    T x = T();
    // Below 999 characters tokenbuff holds the complete terminated text and is used directly;
    // longer texts are joined first.
    bool ok = clen < kChunkText ? convert(tokenbuff, &x) : convert(tokenText().c_str(), &x);
    if (!ok) {
        parse_error(what);
        return kNotConvertible;
    }
    value = x;
    consumeValue(td);
    return nullptr;
}

// Returns null on success, otherwise a static text the caller need not release.
const char* getInteger(int& value) { return getNumber<int>(value, strtoint, "Integer"); }

const char* getReal(double& value) { return getNumber<double>(value, strtoreal, "Real"); }

// The old-style readers log a failure and hand back a sentinel value.
template <typename T>
static T getOrSentinel(const char* (*get)(T&), const char* name, T sentinel) {
    T value = T();
    // The error text goes to the log and is replaced by the sentinel, 12345678 for both readers;
    // getInteger and getReal return the error itself.
    const char* err = get(value);
    if (err != nullptr) {
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s failed: %s", name, err);
        return sentinel;
    }
    return value;
}

int get_integer() { return getOrSentinel<int>(getInteger, "get_integer", 12345678); }

double get_real() { return getOrSentinel<double>(getReal, "get_real", 12345678.0); }

namespace {

// The pending string value as a heap text, consumed; null when none.
char* takeStringValue() {
    token_data* td = ctd;
    if (td == nullptr || td->error != nullptr)
        return nullptr;
    if (!valuePending(td)) {
        if (td->error == nullptr)
            parse_error("String");
        return nullptr;
    }
    char* text = Str_AllocateLen(clen);
    // The value has not been consumed at this point, so it remains pending when the allocation
    // fails.
    if (text == nullptr)
        return nullptr;
    int first = clen < kChunkText ? clen : kChunkText;
    memcpy(text, tokenbuff, static_cast<size_t>(first));
    int at = first;
    for (TokenChunk* c = extras; c != nullptr && at < clen; c = c->next) {
        int n = clen - at < kChunkText ? clen - at : kChunkText;
        memcpy(text + at, c->text, static_cast<size_t>(n));
        at += n;
    }
    text[clen] = '\0';
    consumeValue(td);
    return text;
}

}  // namespace

char* get_string_ctx(StrCtx* ctx) {
    token_data* td = ctd;
    if (td == nullptr || td->error != nullptr)
        return nullptr;
    if (!valuePending(td)) {
        if (td->error == nullptr)
            parse_error("String");
        return nullptr;
    }
    // Length 999 and above takes the heap path, which gathers tokenbuff and the chunks before the
    // text is interned.
    if (clen < kChunkText) {
        // Short values are interned straight from the scanner's buffer.
        char* text = Str_Save_Ex(ctx, tokenbuff);
        consumeValue(td);
        return text;
    }
    char* heap = takeStringValue();
    return heap != nullptr ? Str_Store_Ex(ctx, heap) : nullptr;
}

char* get_string_no_string_table() { return takeStringValue(); }

// Reads raw bytes without undoing escapes. On entry length is the announced size, on success the
// size returned, which can be larger; on failure it is unchanged. A length of zero or less gives
// null.
char* get_text(int& length) {
    token_data* td = ctd;
    might_have_got_end_token = 0;
    if (td == nullptr || td->error != nullptr || length <= 0)
        return nullptr;
    // Discards the rest of the current line, as the raw text starts after the next newline.
    for (;;) {
        int c = token_getc();
        if (c < 0)
            return nullptr;
        if (c == '\n') {
            td->lineNumber = td->lineNumber + 1;
            break;
        }
    }
    // Grown as bytes arrive, so a corrupt length costs no more than the file.
    std::string text;
    int newlines = 0;
    for (int p = 0; p < length; ++p) {
        int c = token_getc();
        if (c < 0)
            return nullptr;
        if (c == '\n') {
            ++newlines;
            td->lineNumber = td->lineNumber + 1;
        }
        // A ">" near the end may be the element's own. Every newline read so far widens the window
        // by one byte: with length 10 and two newlines, a ">" at position 8 or 9 is counted, while
        // one at position 5 is plain text.
        if (c == '>' && p >= length - newlines)
            ++might_have_got_end_token;
        text.push_back(static_cast<char>(c));
    }
    // No possible end was inside the announced length, so the text runs on to the next ">", which
    // is not stored but left pending as the element's end. Otherwise is_token settles the question
    // later.
    if (might_have_got_end_token == 0) {
        for (;;) {
            int c = token_getc();
            if (c < 0)
                return nullptr;
            if (c == '>') {
                td->endPending = true;
                break;
            }
            if (c == '\n')
                td->lineNumber = td->lineNumber + 1;
            text.push_back(static_cast<char>(c));
        }
    }
    char* result = Str_AllocateLen(static_cast<int>(text.size()));
    if (result == nullptr)
        return nullptr;
    memcpy(result, text.data(), text.size());
    result[text.size()] = '\0';
    length = static_cast<int>(text.size());
    return result;
}

// Returns the line without its newline. An empty result can mean a blank line or the end of input,
// and lineNumber is not advanced; token_inc_lineno does that.
std::string read_line_no_string_table() {
    std::string line;
    for (;;) {
        int c = token_getc();
        if (c < 0 || c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    return line;
}

// Reports once per stream, since one mismatch tends to cause many more. It does not set the
// stream's error, so reading can go on afterwards.
void parse_error(const char* expected) {
    token_data* td = ctd;
    if (td == nullptr || td->parseErrorReported)
        return;
    Mess_ReportNLS(nullptr, MessError, "Error while parsing file '%s' at line %d: expecting %s", __FILE__,
                   __LINE__, td->name.c_str(), static_cast<int>(td->lineNumber),
                   expected != nullptr ? expected : "");
    // Keep the committed copy as it was before anything rewrites it.
    std::string committed = td->name + DB_current_suffix;
    std::string backup = committed + ".bak";
    // An existing backup is kept, so later failures cannot replace the first saved copy. A failed
    // copy is ignored and its error text released.
    if (!db_fexists(backup.c_str(), false)) {
        const char* err = db_fcopy(committed.c_str(), backup.c_str());
        Str_Delete_Ex(nullptr, err);
    }
    td->parseErrorReported = true;
}

// ---- Accessors ----

int token_getDataFormatVersion() { return ctd != nullptr ? ctd->dataFormatVersion : 5; }
int token_getCurrentTokenStreamFormatVersion() { return token_data::currentTokenStreamFormatVersion; }
int token_getDataCodePage() { return ctd != nullptr ? ctd->codePage : 0; }

// Goes back to the start of the block now buffered; the file position, the pending token and the
// line count stay as they are.
void token_rewind() {
    if (ctd != nullptr)
        ctd->position = 0;
}

void token_inc_lineno() {
    if (ctd != nullptr)
        ctd->lineNumber = ctd->lineNumber + 1;
}

// Null means a current output stream without an error. Having no stream, or one opened for input,
// also counts as a failure and gets its own text; token_read_failed mirrors this.
const char* token_write_failed() {
    if (ctd == nullptr)
        return kNoFileOpen;
    return ctd->input ? kOpenForInput : ctd->error;
}

const char* token_read_failed() {
    if (ctd == nullptr)
        return kNoFileOpen;
    return ctd->input ? ctd->error : kOpenForOutput;
}

// Empty when there is no current stream or the stream has no file, as with one held only in
// memory.
std::string get_token_filepath() {
    return ctd != nullptr && ctd->file != nullptr ? DBFILE_filePath(ctd->file) : std::string();
}

DBFILE* get_token_dbfp() { return ctd != nullptr ? ctd->file : nullptr; }

bool token_stream_is_file() { return ctd != nullptr && ctd->file != nullptr && DBFILE_isFile(ctd->file); }

void skip_line() { read_line_no_string_table(); }

// Returns null for a blank line as well as at the end of input.
char* read_line() {
    std::string line = read_line_no_string_table();
    return line.empty() ? nullptr : Str_Save_Ex(nullptr, line.c_str());
}
