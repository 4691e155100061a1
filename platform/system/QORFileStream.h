// A read-only std::streambuf over a stdio stream, for libraries that read
// from a std::istream: with a stream from QOROpenRegularFile, a reader sees
// the checked file and stops at the size seen at the open.
//
//   FILE* file = nullptr;
//   QOR_RETURN_IF_FAILED(QOROpenRegularFile(path, file));
//   QORFileStreamBuffer buffer(file);   // closes "file" when destroyed
//   std::istream in(&buffer);
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdio>
#include <streambuf>

class QORFileStreamBuffer : public std::streambuf {
 public:
  // Takes "file" over; it is closed with the buffer.
  explicit QORFileStreamBuffer(FILE* file) : _file(file) {}
  ~QORFileStreamBuffer() override {
    if (_file) fclose(_file);
  }
  QORFileStreamBuffer(const QORFileStreamBuffer&) = delete;
  QORFileStreamBuffer& operator=(const QORFileStreamBuffer&) = delete;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    size_t got = _file ? fread(_buffer, 1, sizeof _buffer, _file) : 0;
    if (got == 0) return traits_type::eof();
    setg(_buffer, _buffer, _buffer + got);
    return traits_type::to_int_type(*gptr());
  }

  pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    if (!_file || !(which & std::ios_base::in)) return pos_type(off_type(-1));
    // What is buffered but not yet taken is still ahead of the reader.
    if (dir == std::ios_base::cur) offset -= egptr() - gptr();
    int whence = dir == std::ios_base::beg   ? SEEK_SET
                 : dir == std::ios_base::cur ? SEEK_CUR
                                             : SEEK_END;
    setg(_buffer, _buffer, _buffer);
    if (fseeko(_file, offset, whence) != 0) return pos_type(off_type(-1));
    return pos_type(ftello(_file));
  }

  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }

 private:
  FILE* _file;
  char _buffer[64 * 1024];
};
