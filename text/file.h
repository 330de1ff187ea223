// Text files: the two script readers and the writer.
//
// Results: 0 on success, 1 for this module's own refusals, otherwise the errno value of the
// system call that failed. Callers test zero against non-zero. No reader or writer keeps a file
// open after it returns. Every step and failure is logged (source "File").
//
// Read once. A reader that leaves the text of a regular file in the caller's buffer keeps the
// bytes it read, with the file's stamp (FileStamp: device, inode, size, modification and change
// times), until the next such read replaces them. ReadFileUTF8OrCP of the same path opens the
// file as always (the same statements, open, lock and stat) and, when the stamp is unchanged
// and the kept bytes are the ones it would read itself (the UTF-8 reader's for a file that
// opens with the mark, the locale's reader's for one without), decodes them instead of reading
// the file again, and logs what the read it stands for would log. So the run's read of the
// scenario takes the bytes of the entry's check. A changed stamp, or bytes of another file or
// reader, make it read the file as always.
#ifndef VEXAL_TEXT_FILE_H_
#define VEXAL_TEXT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// A script file of this size in bytes or more is refused by both readers.
inline constexpr uint64_t MAX_TEXT_FILE_SIZE = 0x100000;

// Reads a UTF-8 file that starts with the mark EF BB BF into `buffer` (capacity in UTF-16
// units, terminator included) as zero-terminated UTF-16 text without the mark, up to the first
// zero byte of the content. Malformed UTF-8 becomes U+FFFD. Refuses (1) a file shorter than the
// mark, one without it, one of MAX_TEXT_FILE_SIZE bytes or more, and a text that does not fit;
// after "does not fit" the buffer holds an empty text, after any other failure it is unchanged.
int ReadFileUTF8(std::u16string_view path, char16_t* buffer, size_t capacity);

// Reads any file as text in the locale's set, from its first byte, with the same results and
// guarantees; it has no minimum length, so an empty file gives an empty text. A file that opens
// with a UTF-16 byte-order mark, FF FE (little-endian) or FE FF (big-endian), as editors save
// "Unicode", is read as UTF-16 from behind the mark instead, up to its first U+0000 unit; an
// unpaired surrogate or an odd byte at the end becomes U+FFFD. The size limit is the same, in
// bytes.
int ReadFileCP(std::u16string_view path, char16_t* buffer, size_t capacity);

// The readers above, opening `path` while their statements name the file `shownPath`: a
// scenario is read where the run resolves it but named as the command line gave it.
int ReadFileUTF8(std::u16string_view path, std::u16string_view shownPath, char16_t* buffer,
                 size_t capacity);
int ReadFileCP(std::u16string_view path, std::u16string_view shownPath, char16_t* buffer,
               size_t capacity);

// The readers above as a check that the file can be read: the same statements, results and
// kept bytes, but a text that surely fits the buffer (no more bytes than its capacity leaves
// room for) is not decoded, and the buffer keeps what it held. Any other text is read into it.
int CheckFileUTF8(std::u16string_view path, std::u16string_view shownPath, char16_t* buffer,
                  size_t capacity);
int CheckFileCP(std::u16string_view path, std::u16string_view shownPath, char16_t* buffer,
                size_t capacity);

// Reads a script file as an Include does: ReadFileUTF8, and when it fails, ReadFileCP, with the
// statements, results and text of the two calls made one after the other. A file that the UTF-8
// reader refuses for its mark (shorter than the mark, or without it) is not opened again: the
// locale's reader goes on from the same open file and the bytes already read, so one open, one
// lock and one stat serve both, and both read the same file even when its name is given another
// in between. After any other refusal the locale's reader opens the file afresh.
int ReadFileUTF8OrCP(std::u16string_view path, char16_t* buffer, size_t capacity);

// A script file's text in the form the engine takes with the least work: Latin-1, one byte per
// character, when every character of the text is below U+0100 (ASCII and the Latin-1 letters,
// whatever the file's encoding), else UTF-16 in the reader's buffer.
struct ScriptFileText {
  // The Latin-1 text, zero-terminated, in a block the caller now owns; null when the text is
  // in the buffer as UTF-16.
  std::unique_ptr<char[]> latin1;
  size_t length = 0;  // the text's length in characters, in either form
};

// ReadFileUTF8OrCP with the text as *text: the same statements, results, refusals and
// characters, and the same capacity (a Latin-1 text of `capacity` characters or more does not
// fit, and leaves an empty text in the buffer). The buffer is written only when the text is
// UTF-16 or does not fit. Bytes kept from an earlier read of the file are taken, not kept.
int ReadFileUTF8OrCP(std::u16string_view path, char16_t* buffer, size_t capacity,
                     ScriptFileText* text);

// Replaces the file's content with `text` (up to its first U+0000; null writes nothing) in the
// locale's set: no mark, no terminator, no line-end translation; characters the set cannot hold
// are replaced. The new content goes to a temporary file beside it, which is renamed over it
// (ReplaceFileContent in platform.h), so the name holds the old content or the new one whole,
// also after a full disk, a file-size limit or a signal. A refusal or a failure leaves an
// existing file as it was. Returns 0, or the errno of the step that failed.
int WriteFileCP(std::u16string_view path, const char16_t* text);
// The same, with `shownPath` as the name of the file in the statements.
int WriteFileCP(std::u16string_view path, std::u16string_view shownPath, const char16_t* text);

#endif  // VEXAL_TEXT_FILE_H_
