// Writing a portable backup: the manifest, the project and each audio file
// hashed again while it streams into the archive.
#include "core/backup/portable_backup_parts.h"

#include <ctime>
#include <optional>

namespace vantrel {

using namespace portable_parts;

namespace {

// Both values come from one pass over the file, so the size counts exactly the bytes that were
// hashed.
struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
};

// The limit is tested on the bytes really read, not on the size the file system reports, so a file
// that grows during the read is still stopped. Exactly MAX_AUDIO_BYTES passes; one byte more is
// refused.
FileDigest hash_audio_file(const fs::path& path) {
  FileHandle file = FileHandle::open_read(path);
  std::vector<unsigned char> chunk(PORTABLE_CHUNK_BYTES);
  Sha256 sha;
  std::uint64_t count = 0;
  for (;;) {
    std::size_t n = file.read_some(chunk.data(), chunk.size(), path);
    if (n == 0) break;
    count += n;
    if (count > MAX_AUDIO_BYTES)
      refuse(quoted_name(path) + " is too large for a portable backup (512 MiB per audio file).");
    sha.update(chunk.data(), n);
  }
  return {sha.hex(), count};
}

// ------------------------------------------------------------ export

thread_local detail::PortableExportHook export_hook;

// One distinct audio member of the archive. The digest and size go into the manifest and are also
// what AudioMemberSource compares the streamed bytes with.
struct ExportSource {
  fs::path path;
  std::string member;
  std::string sha256;
  std::uint64_t size = 0;
  std::string name;  // what the operator knew the file as
};

// Feeds one audio file to the ZIP writer in 1 MiB reads, hashing it again on
// the way so a file that changed after it was hashed is caught.
class AudioMemberSource {
 public:
  // Keeps a reference, so the ExportSource must outlive the feeder and stay at its address. The
  // error record has to be initialised before libzip can ask for it.
  explicit AudioMemberSource(const ExportSource& source) : source_(source) {
    zip_error_init(&error_);
  }
  ~AudioMemberSource() { zip_error_fini(&error_); }

  // libzip passes a callback failure on as a mere error code. These two keep the reason so that
  // write_archive can tell a changed file from a failed read after zip_close.
  bool changed() const { return changed_; }
  const std::optional<IoError>& io_failure() const { return io_failure_; }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* self = static_cast<AudioMemberSource*>(state);
    // Opening allocates the chunk and the hasher, so an exception can start even in code that
    // looks like plain C.
    try {
      return self->handle(data, length, cmd);
    } catch (...) {  // nothing may unwind through the C library
      return self->fail(ZIP_ER_INTERNAL);
    }
  }

 private:
  zip_int64_t fail(int zip_error, int system_error = 0) {
    zip_error_set(&error_, zip_error, system_error);
    return -1;
  }

  // Answers libzip's requests: open, reads until one returns 0, then close. A failure returns -1,
  // with the details left in error_ for ZIP_SOURCE_ERROR.
  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        int fd = ::open(source_.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          io_failure_ = IoError("Vantrel could not read " + quoted_name(source_.path) + " (" +
                                std::strerror(errno) + ").");
          return fail(ZIP_ER_OPEN, errno);
        }
        // Position, count and digest start afresh, so a repeated open would check the file from
        // its first byte.
        file_ = FileHandle(fd);
        buffer_.assign(PORTABLE_CHUNK_BYTES, 0);
        buffered_ = consumed_ = 0;
        count_ = 0;
        at_end_ = false;
        sha_ = std::make_unique<Sha256>();
        return 0;
      }
      case ZIP_SOURCE_READ:
        return read(static_cast<unsigned char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        // Feeders stay alive until the archive is written, so a finished member gives back its
        // descriptor and chunk here instead of holding them that long.
        file_.reset();
        buffer_.clear();
        buffer_.shrink_to_fit();
        return 0;
      case ZIP_SOURCE_STAT: {
        // No size is given: the writer then prepares ZIP64 headers for the
        // member, which keeps every audio member in one layout.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
        // The macro yields null, with error_ already set, when libzip's buffer is too small for a
        // zip_stat_t.
        if (st == nullptr) return -1;
        zip_stat_init(st);
        // The member is dated with the time of the export, not with the audio file's own
        // modification time.
        st->mtime = ::time(nullptr);
        st->valid |= ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      // Nothing to free: the feeder belongs to the vector in write_archive, not to libzip.
      case ZIP_SOURCE_FREE:
        return 0;
      // Seeking is not offered, so libzip has to take the file as a forward stream. The -1 ends
      // the variable argument list and must stay last.
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              static_cast<zip_source_cmd_t>(-1));
      default:
        return fail(ZIP_ER_OPNOTSUPP);
    }
  }

  // Serves libzip from buffer_ and refills it once it is used up. With 1000 bytes buffered and
  // requests of 400, three calls hand over 400, 400 and 200 bytes; the fourth reads the file
  // again.
  zip_int64_t read(unsigned char* out, zip_uint64_t length) {
    if (at_end_) return 0;
    if (consumed_ == buffered_) {
      ssize_t n;
      do {
        n = ::read(file_.get(), buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        io_failure_ = IoError("Vantrel could not read " + quoted_name(source_.path) + " (" +
                              std::strerror(errno) + ").");
        return fail(ZIP_ER_READ, errno);
      }
      buffered_ = static_cast<std::size_t>(n);
      consumed_ = 0;
      count_ += buffered_;
      // Growth is caught before the surplus is copied out. If 10 bytes were recorded and a read
      // brings 12, the count of 12 fails here at once.
      if (count_ > source_.size) {
        changed_ = true;
        return fail(ZIP_ER_CHANGED);
      }
      // A shorter file, or one of equal length with other bytes, shows only at the end, when
      // earlier chunks are already in the temporary archive. Failing here makes zip_close fail, so
      // that archive is not moved to the target.
      if (n == 0) {
        if (count_ != source_.size || sha_->hex() != source_.sha256) {
          changed_ = true;
          return fail(ZIP_ER_CHANGED);
        }
        at_end_ = true;
        return 0;
      }
      // Hashing happens once per refill, not per copy, so the size of libzip's requests has no
      // effect on the digest.
      sha_->update(buffer_.data(), buffered_);
    }
    const std::size_t n = std::min<std::size_t>(length, buffered_ - consumed_);
    std::memcpy(out, buffer_.data() + consumed_, n);
    consumed_ += n;
    return static_cast<zip_int64_t>(n);
  }

  const ExportSource& source_;
  zip_error_t error_;
  FileHandle file_;
  std::vector<unsigned char> buffer_;
  // The bytes from consumed_ up to buffered_ are still to be handed over; equal values mean that
  // the buffer is used up.
  std::size_t buffered_ = 0;
  std::size_t consumed_ = 0;
  std::uint64_t count_ = 0;
  std::unique_ptr<Sha256> sha_;
  bool at_end_ = false;
  bool changed_ = false;
  std::optional<IoError> io_failure_;
};

// Carries no detail for the operator: export_portable_project turns it into MSG_EXPORT_GENERIC.
struct ZipWriteFailure : std::runtime_error {
  ZipWriteFailure() : std::runtime_error("zip writer failed") {}
};

// Accepts a null source, so callers can pass the result of a zip_source_ call directly. The
// archive owns the source once zip_file_add succeeds; after a failure it is still ours and must be
// freed here.
void add_member(zip_t* archive, const std::string& name, zip_source_t* source) {
  if (source == nullptr) throw ZipWriteFailure();
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw ZipWriteFailure();
  }
  const auto i = static_cast<zip_uint64_t>(index);
  // Members are stored uncompressed. The Unix mode sits in the upper 16 bits of the attributes:
  // 0100644 is a regular file with permissions rw-r--r--.
  if (zip_set_file_compression(archive, i, ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0)
    throw ZipWriteFailure();
}

// The add calls only queue members; libzip pulls the data during zip_close. The two byte strings
// are not copied, so they must stay alive and unchanged until then.
void write_archive(const fs::path& temporary, const std::string& manifest_bytes,
                   const std::string& project_bytes, const std::vector<ExportSource>& sources) {
  int error = 0;
  ZipPtr archive(zip_open(temporary.c_str(), ZIP_TRUNCATE, &error));
  if (!archive) throw ZipWriteFailure();
  add_member(archive.get(), "manifest.json",
             zip_source_buffer(archive.get(), manifest_bytes.data(), manifest_bytes.size(), 0));
  add_member(archive.get(), "project.json",
             zip_source_buffer(archive.get(), project_bytes.data(), project_bytes.size(), 0));
  // libzip keeps the raw feeder pointers. Holding the feeders by unique_ptr leaves their addresses
  // fixed while the vector grows.
  std::vector<std::unique_ptr<AudioMemberSource>> feeders;
  for (const ExportSource& source : sources) {
    feeders.push_back(std::make_unique<AudioMemberSource>(source));
    add_member(archive.get(), source.member,
               zip_source_function(archive.get(), &AudioMemberSource::callback, feeders.back().get()));
  }
  if (zip_close(archive.get()) == 0) {
    // A successful zip_close has already freed the archive, so the pointer must let go or
    // zip_discard would free it a second time. After a failure the archive still exists and ZipPtr
    // discards it.
    archive.release();
    return;
  }
  // feeders[i] was built from sources[i], so the index leads back to the file that stopped the
  // writer.
  for (std::size_t i = 0; i < feeders.size(); ++i) {
    if (feeders[i]->changed())
      refuse(quoted_name(sources[i].path) + " changed while exporting. Try the backup again.");
    if (feeders[i]->io_failure()) throw *feeders[i]->io_failure();
  }
  throw ZipWriteFailure();
}

}  // namespace

// Everything is checked and hashed before the target folder is touched. The archive is built under
// a temporary name and renamed last, so a failure before the rename leaves an existing backup at
// the target as it was.
void export_portable_project(const Project& project, const fs::path& target,
                             const PortableAudioResolver& resolve_audio) {
  const Json name(project.name);
  const Json notes(project.notes);
  std::vector<Json> label_values;
  for (const AudioTile& tile : project.tiles) label_values.emplace_back(tile.label);
  // Pointers are taken only after label_values is complete, because growing that vector would move
  // its elements.
  std::vector<const Json*> labels;
  for (const Json& label : label_values) labels.push_back(&label);
  check_text_limits(&name, &notes, labels);

  // Member names are written into this JSON alone; the caller's project keeps its real file paths.
  Project copy = project;
  Json object = copy.to_dict();

  // Duplicates are dropped at two levels: by path, which saves hashing again, and by content,
  // which saves storing again. Two tiles on a.wav and one on an identical b.wav cost two hashes
  // but give one member.
  std::map<std::string, std::string> member_by_file;  // resolved path → member
  std::set<std::string> members;
  std::vector<ExportSource> sources;
  std::uint64_t total = 0;
  for (Json& tile : object["tiles"]) {
    const std::string reference = tile["file_path"].get<std::string>();
    if (reference.empty()) continue;
    // A missing label has to be derived now, while the tile still holds the original path; below
    // it is replaced by a digest-based name.
    if (tile["label"].get<std::string>().empty())
      tile["label"] = suggested_tile_label_from_path(Json(reference));
    const std::string label = tile["label"].get<std::string>();

    const std::optional<fs::path> resolved = resolve_audio(reference);
    std::error_code ec;
    if (!resolved || !fs::is_regular_file(*resolved, ec))
      refuse("Audio for '" + (label.empty() ? std::string("an unnamed cue") : label) +
             "' could not be found. Relink the file before making a portable backup.");
    // Resolving links and relative parts gives two spellings of one file the same map key.
    const fs::path file = fs::canonical(*resolved, ec);
    if (ec) raise_os_error("read", *resolved, ec.value());

    auto known = member_by_file.find(file.string());
    if (known == member_by_file.end()) {
      validate_audio_file(file);
      const FileDigest digest = hash_audio_file(file);
      const std::string member = "media/" + digest.sha256 + ascii_lower(file.extension().string());
      // Equal bytes with the same extension are stored, and counted towards the total, once.
      if (members.insert(member).second) {
        total += digest.size;
        if (total > MAX_TOTAL_AUDIO_BYTES)
          refuse("The project's audio exceeds the 2 GiB portable-backup limit.");
        // A re-export of imported audio passes on the name it came with.
        std::string original = imported_audio_name(file).value_or(resolved->filename().string());
        sources.push_back({file, member, digest.sha256, digest.size, std::move(original)});
      }
      known = member_by_file.emplace(file.string(), member).first;
    }
    tile["file_path"] = known->second;
  }

  // This one string is measured, hashed and stored, so the manifest describes the exact bytes in
  // the archive. It must be made after the last tile has been rewritten.
  const std::string project_bytes = dump_json(object);
  if (project_bytes.size() > MAX_PROJECT_BYTES)
    refuse("This project's settings are too large for a portable backup.");

  Json manifest = Json::object();
  manifest["format"] = PORTABLE_FORMAT;
  manifest["version"] = PORTABLE_VERSION;
  manifest["created_at"] = utc_now_iso();
  manifest["project"] = Json::object();
  manifest["project"]["path"] = "project.json";
  manifest["project"]["sha256"] = sha256_hex(project_bytes);
  manifest["project"]["size"] = project_bytes.size();
  manifest["media"] = Json::array();
  for (const ExportSource& source : sources) {
    Json entry = Json::object();
    entry["path"] = source.member;
    entry["sha256"] = source.sha256;
    entry["size"] = source.size;
    if (!source.name.empty()) entry["name"] = source.name;
    manifest["media"].push_back(std::move(entry));
  }
  const std::string manifest_bytes = dump_json(manifest);

  // Runs between hashing and streaming, the interval in which a changed audio file must be caught
  // by AudioMemberSource.
  if (export_hook) export_hook();

  // A bare name such as backup.zip has an empty parent path; making it absolute gives a real
  // folder to create and sync.
  const fs::path absolute_target = fs::absolute(target);
  const fs::path folder = absolute_target.parent_path();
  fs::path temporary;
  try {
    fs::create_directories(folder);
    ::close(create_temp_beside(absolute_target, &temporary));
    write_archive(temporary, manifest_bytes, project_bytes, sources);
    // libzip has closed the file, so it is opened again for the sync. The contents must reach the
    // disk before the rename, or a crash could leave the target name on an incomplete archive.
    FileHandle written(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
    if (written.get() < 0) raise_os_error("write", temporary, errno);
    written.sync(temporary);
    written.reset();
    if (::rename(temporary.c_str(), absolute_target.c_str()) != 0)
      raise_os_error("write", absolute_target, errno);
    // The temporary name no longer exists, and the empty path tells the handler that there is
    // nothing to delete.
    temporary.clear();
    fsync_folder(folder);
  } catch (...) {
    // The error code keeps a failed removal from replacing the exception being handled.
    std::error_code ec;
    if (!temporary.empty()) fs::remove(temporary, ec);
    try {
      throw;
    } catch (const IoError&) {
      throw;
    } catch (const fs::filesystem_error& error) {
      throw IoError("Vantrel could not write " + quoted_name(absolute_target) + " (" +
                    error.code().message() + ").");
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      throw PortableBackupError(MSG_EXPORT_GENERIC);
    }
  }
}

namespace detail {

// Returns the previous hook so that the caller can put it back. The hook is thread-local, so it
// affects exports on the calling thread only.
PortableExportHook set_portable_export_hook(PortableExportHook hook) {
  return std::exchange(export_hook, std::move(hook));
}

}  // namespace detail

}  // namespace vantrel
