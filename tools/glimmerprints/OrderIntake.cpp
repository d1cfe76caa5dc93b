/*
 * Turns the stream of multipart callbacks into a checked StagedOrder. OnPartHeader first closes
 * the previous part through EndPart and picks a Kind for the new one. OnPartData appends to the
 * text buffer or writes to the open picture file, and Finish closes the last part and checks that
 * counts and indexes agree. Text values are kept per name in optionals and in maps keyed by NNN,
 * and pictures as StagedPicture entries in arrival order, their files named by position. The first
 * Fail wins, and OnPartHeader, OnPartData and Finish then give false or nullopt at once.
 */
#include "OrderIntake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <limits>

#include "Durability.h"

namespace glimmer {
namespace {

// Size of the stdio buffer given to each picture with setvbuf, so fwrite calls reach the file in
// blocks of up to 64 KiB.
constexpr std::size_t kPictureBuffer = 64 * 1024;

// Empty is false, so an empty index, count or quantity is refused.
bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A client-supplied name as it may appear in a plain-text reason: printable ASCII, cut short.
std::string Printable(std::string_view text) {
    std::string out;
    // Example: a 50-byte name gives its first 40 bytes, with any byte outside 0x20..0x7e shown as
    // '?', followed by "...".
    for (char c : text.substr(0, 40)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    if (text.size() > 40) out += "...";
    return out;
}

// Pads to at least three digits: 7 gives "007" and 1234 gives "1234". FieldIndex compares against
// it to demand that exact spelling.
std::string Index3(int index) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%03d", index);
    return buffer;
}

// True when the fields carry exactly the numbers 1..count.
bool RunsOneTo(const std::map<int, std::string>& fields, std::size_t count) {
    // Map keys are unique and sorted, so a size of count with first key 1 and last key count means
    // every number 1..count is present. Example: keys {1,2,4} with count 3 have the right size but
    // end at 4, so the result is false.
    return fields.size() == count &&
           (count == 0 || (fields.begin()->first == 1 &&
                           static_cast<std::size_t>(fields.rbegin()->first) == count));
}

}  // namespace

std::optional<int> FieldIndex(std::string_view name, std::string_view prefix) {
    // substr clamps, so a name shorter than the prefix simply fails to match.
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view digits = name.substr(prefix.size());
    // At most 9 digits keeps value*10 inside int: 999999999 is the largest.
    if (!AllDigits(digits) || digits.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    // Rejects 0 and any other spelling: "Format_7" and "Format_0012" parse to 7 and 12, but Index3
    // gives "007" and "012", so both are refused. "Format_1000" passes.
    if (value < 1 || Index3(value) != digits) return std::nullopt;
    return value;
}

std::optional<int> ParseQuantity(std::string_view text) {
    // Ten digits fit in long long without overflow; the range check then refuses 0 and values such
    // as 9999999999 that exceed int.
    if (!AllDigits(text) || text.size() > 10) return std::nullopt;
    long long value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    if (value < 1 || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

OrderIntake::OrderIntake(std::filesystem::path pictures_dir, std::size_t max_parts)
    : dir_(std::move(pictures_dir)), max_parts_(max_parts) {}

// Closes a picture left open when reading stopped inside its part. This runs before
// picture_buffer_ is destroyed, so the buffer outlives the stream.
OrderIntake::~OrderIntake() {
    if (picture_) std::fclose(picture_);
}

// Returns false in every case so callers can write return Fail(...).
bool OrderIntake::Fail(int status, std::string reason) {
    if (status_ == 0) {
        status_ = status;
        reason_ = std::move(reason);
    }
    return false;
}

bool OrderIntake::OnPartHeader(std::string_view name, std::string_view file_name) {
    if (failed()) return false;
    // Stores the previous part's value or closes its picture before the new part counts; a disk
    // failure there stops the reading.
    if (!EndPart()) return false;
    // Every header counts, including one that is then refused. With max_parts 3, the fourth header
    // gets 413.
    if (++parts_ > max_parts_) {
        return Fail(413, "too many parts: more than " + std::to_string(max_parts_));
    }
    field_.clear();
    if (name == "images") {
        if (images_) return Fail(400, "field images appears twice");
        kind_ = Kind::kImages;
    } else if (name == "email") {
        if (email_) return Fail(400, "field email appears twice");
        kind_ = Kind::kEmail;
    } else if (name == "uploadImage[]") {
        // Picture parts have no repeat check; their number is compared with images in Finish.
        kind_ = Kind::kPicture;
        return OpenPicture(file_name);
    } else if (auto format = FieldIndex(name, "Format_")) {
        // formats_ already holds every earlier part, since EndPart ran above, so a repeated index
        // is caught here.
        if (formats_.count(*format))
            return Fail(400, "field " + Printable(name) + " appears twice");
        kind_ = Kind::kFormat;
        index_ = *format;
    } else if (auto quantity = FieldIndex(name, "Qty_")) {
        if (quantities_.count(*quantity)) {
            return Fail(400, "field " + Printable(name) + " appears twice");
        }
        kind_ = Kind::kQuantity;
        index_ = *quantity;
    } else {
        return Fail(400, "unknown field \"" + Printable(name) + "\"");
    }
    return true;
}

bool OrderIntake::OpenPicture(std::string_view file_name) {
    // Checked before the folder or a file is created.
    if (file_name.size() > kMaxFileNameBytes) return Fail(400, "picture file name too long");
    std::error_code error;
    std::filesystem::create_directories(dir_, error);
    if (error) return Fail(500, "cannot store the pictures");
    char stored[16];
    // The 1-based position, six digits wide: the first picture is "000001". O_EXCL makes an
    // existing file of that name a 500 rather than an overwrite.
    std::snprintf(stored, sizeof stored, "%06zu", pictures_.size() + 1);
    std::filesystem::path path = dir_ / stored;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) return Fail(500, "cannot store the pictures");
    picture_ = ::fdopen(fd, "wb");
    // Until fdopen succeeds the descriptor must be closed by hand; after that, fclose owns it.
    if (!picture_) {
        ::close(fd);
        return Fail(500, "cannot store the pictures");
    }
    picture_buffer_.resize(kPictureBuffer);
    written_back_ = 0;
    // setvbuf must come before the first write to the stream.
    std::setvbuf(picture_, picture_buffer_.data(), _IOFBF, picture_buffer_.size());
    StagedPicture picture;
    picture.stored_name = stored;
    picture.file_name = std::string(file_name);
    // Pushed only once the file is open, so pictures_.back() is the open picture while kind_ is
    // kPicture.
    pictures_.push_back(std::move(picture));
    return true;
}

bool OrderIntake::OnPartData(const char* data, std::size_t size) {
    if (failed()) return false;
    switch (kind_) {
        case Kind::kPicture:
            if (std::fwrite(data, 1, size, picture_) != size) {
                return Fail(500, "cannot store the pictures");
            }
            pictures_.back().size += size;
            // Starts a write-back each time 4 MiB has accumulated since the last one. Example: at
            // size 4200000 with nothing written back, 4200000 >= 4194304, so bytes 0..4200000 are
            // handed over and written_back_ becomes 4200000.
            if (pictures_.back().size - written_back_ >= kWriteBackStep) return WriteBack();
            return true;
        case Kind::kNone:
            // Bytes before any part header are dropped.
            return true;
        default:
            // Checked before appending, so field_ never grows beyond 512 bytes.
            if (field_.size() + size > kMaxFieldBytes) {
                return Fail(400, "a field value is longer than " + std::to_string(kMaxFieldBytes) +
                                     " bytes");
            }
            field_.append(data, size);
            return true;
    }
}

std::filesystem::path OrderIntake::picture_file() const {
    // While in_picture() is true, this is the open picture; it is an empty path before any
    // picture.
    return pictures_.empty() ? std::filesystem::path() : dir_ / pictures_.back().stored_name;
}

bool OrderIntake::FlushPicture() {
    // True when no picture is open. It only empties the stdio buffer into the file.
    return !picture_ || std::fflush(picture_) == 0;
}

bool OrderIntake::WriteBack() {
    const std::uint64_t size = pictures_.back().size;
    const std::filesystem::path path = dir_ / pictures_.back().stored_name;
    // The buffered bytes must be in the file before their range is handed to StartWriteBack.
    if (std::fflush(picture_) != 0) return Fail(500, "cannot store the pictures");
    try {
        // The exception's message goes to stderr only; the client sees 500.
        StartWriteBack(::fileno(picture_), written_back_, size - written_back_, path);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "glimmerprints: %s\n", error.what());
        return Fail(500, "cannot store the pictures");
    }
    written_back_ = size;
    return true;
}

bool OrderIntake::EndPart() {
    switch (kind_) {
        case Kind::kNone:
            break;
        case Kind::kImages:
            images_ = field_;
            break;
        case Kind::kEmail:
            email_ = field_;
            break;
        case Kind::kFormat:
            formats_[index_] = field_;
            break;
        case Kind::kQuantity:
            quantities_[index_] = field_;
            break;
        case Kind::kPicture: {
            std::FILE* file = picture_;
            // Cleared before closing, so that neither the destructor nor FlushPicture touches this
            // stream, even on failure.
            picture_ = nullptr;
            // On disk as each picture ends: an order may be made visible only once all of
            // its pictures would survive a power cut (see Store::AddOrder).
            bool flushed = std::fflush(file) == 0;
            if (flushed) {
                try {
                    FlushFile(::fileno(file), dir_ / pictures_.back().stored_name);
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "glimmerprints: %s\n", error.what());
                    flushed = false;
                }
            }
            // fclose runs even when flushing failed, so the descriptor is always released.
            if (std::fclose(file) != 0 || !flushed) {
                return Fail(500, "cannot store the pictures");
            }
            break;
        }
    }
    // After this, data arriving before the next header is dropped.
    kind_ = Kind::kNone;
    field_.clear();
    return true;
}

std::optional<StagedOrder> OrderIntake::Finish() {
    // EndPart closes the last part, so its value or picture counts in the checks below.
    if (failed() || !EndPart()) return std::nullopt;
    auto refuse = [this](std::string reason) {
        Fail(400, std::move(reason));
        return std::nullopt;
    };
    if (!images_) return refuse("missing field images");
    if (!email_ || email_->empty()) return refuse("missing field email");
    for (char c : *email_) {
        // Bytes at 0x80 and above pass; only C0 controls and DEL are refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return refuse("email holds control characters");
        }
    }
    // Leading zeros pass ("007" is 7). Nine digits at most keep stoul far from overflow.
    if (!AllDigits(*images_) || images_->size() > 9) return refuse("images is not a count");
    const std::size_t count = std::stoul(*images_);
    if (count == 0) return refuse("an order needs at least one picture");
    if (pictures_.size() != count) {
        return refuse("images says " + std::to_string(count) + " but the body holds " +
                      std::to_string(pictures_.size()) + " pictures");
    }
    // Used for messages: count 12 gives "012".
    const std::string last = Index3(static_cast<int>(count));
    if (!RunsOneTo(formats_, count)) {
        return refuse("the Format_NNN fields do not run from 001 to " + last);
    }
    if (!RunsOneTo(quantities_, count)) {
        return refuse("the Qty_NNN fields do not run from 001 to " + last);
    }
    StagedOrder order;
    order.email = *email_;
    for (std::size_t i = 0; i < count; ++i) {
        const int index = static_cast<int>(i + 1);
        // RunsOneTo above guarantees this index exists, so operator[] inserts nothing.
        auto quantity = ParseQuantity(quantities_[index]);
        if (!quantity) return refuse("Qty_" + Index3(index) + " is not a positive whole number");
        // The i-th picture in arrival order pairs with Format_ and Qty_ index i+1; it is moved out
        // of pictures_.
        StagedPicture picture = std::move(pictures_[i]);
        picture.format = std::move(formats_[index]);
        picture.quantity = *quantity;
        order.pictures.push_back(std::move(picture));
    }
    return order;
}

}  // namespace glimmer
