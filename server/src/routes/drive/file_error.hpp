#pragma once
// The one failure of the drive's file operations (publish, seal, cross, list, read, withdraw),
// each kind with the text people are shown, and the drive refusal a failed write answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "routes/drive/refusal.hpp"
#include "fenra/base/error.hpp"

namespace fenra::server::routes::drive {

class FileError : public base::Error {
 public:
  enum class Kind {
    kSeal,
    kReadableByNobody,
    kAuthor,
    kCross,
    kBuildRow,
    kList,
    kInlineBound,
    kNotAuthor,
    kWithdraw,
    kOther,
    kWholeReadCap,
    kDeclaredLength,
    kReadContent,
    kRangeNotSatisfiable,
  };

  static FileError seal(const std::string& room, const std::string& cause);
  static FileError readable_by_nobody(const std::string& room,
                                      const std::vector<std::string>& excluded);
  static FileError author(const std::string& subject, const std::string& cause);
  static FileError cross(const std::string& room, const std::string& cause);
  static FileError build_row(const std::string& cause);
  static FileError list(const std::string& room, const std::string& cause);
  static FileError inline_bound(std::uint64_t size, std::uint64_t bound);
  static FileError not_author(const std::string& row, const std::string& author,
                              const std::vector<std::string>& signers);
  static FileError withdraw(const std::string& attestation_id, const std::string& cause);
  static FileError other(const std::string& inner_text);
  static FileError whole_read_cap(const std::string& file, std::uint64_t size, std::uint64_t cap);
  static FileError declared_length(std::uint64_t declared, std::uint64_t read);
  static FileError read_content(const std::string& file, std::uint64_t read,
                                const std::string& cause);
  static FileError range_not_satisfiable(const std::string& file, std::uint64_t offset,
                                         std::uint64_t length,
                                         std::optional<std::uint64_t> file_length);

  Kind kind() const { return kind_; }
  const std::string& room() const { return room_; }
  std::uint64_t size() const { return size_; }  // inline bound: the size
  std::uint64_t declared() const { return declared_; }
  std::uint64_t read() const { return read_; }

 private:
  FileError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
  std::string room_;
  std::uint64_t size_ = 0;
  std::uint64_t declared_ = 0;
  std::uint64_t read_ = 0;
};

// The list in its debug form: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

// The refusal of a failed drive write.
DriveRefusal drive_write_refusal(const FileError& error);

}  // namespace fenra::server::routes::drive
