// Bounds-checked reader of .qzm files, format version 1.
#include "qzm_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "dnn_status.h"
#include "element_types.h"
#include "graph_rewrites.h"
#include "layout_limits.h"
#include "model_workspace.h"
#include "operations.h"
#include "qzdnn.h"

namespace qz_emulator_dnn {
namespace {

// ParseQzm compares the first eight bytes of every file against these before it reads anything
// else.
constexpr uint8_t kMagic[8] = {0x89, 'Q', 'Z', 'M', '\r', '\n', 0x1a, '\n'};

// Fewest bytes one item of a counted list can take; a count larger than the
// remaining bytes allow is refused before anything is allocated for it.
constexpr size_t kMinDescBytes = 4 + 1 + 4;
// In ReadTensor's order: name length, description, element type, dim count, byte size,
// quantisation kind and axis, scale count and zero-point count, for 45 bytes in all.
constexpr size_t kMinTensorBytes = 4 + kMinDescBytes + 4 + 4 + 8 + 4 + 4 + 4 + 4;
// Name length, the input and output reference counts and the parameter count.
constexpr size_t kMinOpBytes = 4 + 4 + 4 + 4;
// Name length, description, the three tensor-table counts and the operation count.
constexpr size_t kMinModelBytes = 4 + kMinDescBytes + 4 * 4;
constexpr size_t kMinParamBytes = 4 + 1 + 4;
// A reference is a uint32 kind followed by a uint32 index.
constexpr size_t kRefBytes = 8;

// A forward-only cursor over a buffer it does not own. offset_ never passes size_, so remaining()
// cannot wrap. Every failure throws QzmLoadError through Fail.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - offset_; }

    // The length is checked before the cursor moves, so a failed Take leaves offset_ where it was.
    const uint8_t* Take(size_t bytes, const char* what) {
        if (bytes > remaining()) {
            Fail(kDnnCorruptFile, std::string("truncated: ") + what + " needs " + std::to_string(bytes) +
                                      " bytes at offset " + std::to_string(offset_) + ", " +
                                      std::to_string(remaining()) + " left");
        }
        const uint8_t* start = data_ + offset_;
        offset_ += bytes;
        return start;
    }

    template <typename T>
    T Read(const char* what) {
        T value;
        // The value is copied out with memcpy because fields sit at arbitrary, often unaligned,
        // offsets.
        std::memcpy(&value, Take(sizeof(T), what), sizeof(T));  // the file is little-endian, like the host
        return value;
    }

    // The product is formed in 64 bits so a huge count cannot wrap it. Example: a tensor count of
    // 3 needs 3 * 45 = 135 bytes, so it is refused when only 100 remain.
    uint32_t Count(size_t min_item_bytes, const char* what) {
        const uint32_t count = Read<uint32_t>(what);
        if (static_cast<uint64_t>(count) * min_item_bytes > remaining()) {
            Fail(kDnnCorruptFile, std::string(what) + " " + std::to_string(count) + " is more than the remaining " +
                                      std::to_string(remaining()) + " bytes can hold");
        }
        return count;
    }

    // A length-prefixed string, one byte per character. An embedded NUL is refused as an invalid
    // model, not as a corrupt file.
    std::string Name(const char* what) {
        const uint32_t length = Count(1, what);
        const uint8_t* bytes = Take(length, what);
        std::string name(reinterpret_cast<const char*>(bytes), length);
        if (name.find('\0') != std::string::npos) Fail(kDnnInvalidModel, std::string(what) + " holds a NUL byte");
        return name;
    }

    [[noreturn]] static void Fail(int32_t status, const std::string& reason) { throw QzmLoadError(status, reason); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// All three header fields are read before any check. A null description (flag 0) must have length
// 0, and Take checks the length against the bytes left.
Description ReadDescription(ByteReader& reader) {
    Description description;
    description.kind = reader.Read<int32_t>("description kind");
    const uint8_t present = reader.Read<uint8_t>("description flag");
    const uint32_t length = reader.Read<uint32_t>("description length");
    if (present > 1)
        ByteReader::Fail(kDnnCorruptFile, "description flag " + std::to_string(present) + " is not 0 or 1");
    if (present == 0 && length != 0) ByteReader::Fail(kDnnCorruptFile, "null description with a non-zero length");
    const uint8_t* bytes = reader.Take(length, "description");
    description.is_null = present == 0;
    description.bytes.assign(reinterpret_cast<const char*>(bytes), length);
    return description;
}

TensorInfo ReadTensor(ByteReader& reader) {
    TensorInfo tensor;
    tensor.name = reader.Name("tensor name");
    tensor.description = ReadDescription(reader);
    tensor.element_type = reader.Read<int32_t>("element type");
    const uint32_t ndim = reader.Read<uint32_t>("dimension count");
    // The dim count is bounded before any dims or strides are read, so a damaged value cannot
    // drive a long loop.
    if (ndim > QZ_DNN_MAX_DIMS) {
        ByteReader::Fail(kDnnInvalidModel, "tensor '" + tensor.name + "' has " + std::to_string(ndim) +
                                               " dimensions, at most " + std::to_string(QZ_DNN_MAX_DIMS));
    }
    for (uint32_t axis = 0; axis < ndim; ++axis) tensor.dims.push_back(reader.Read<int32_t>("dims"));
    for (uint32_t axis = 0; axis < ndim; ++axis) tensor.strides.push_back(reader.Read<int64_t>("strides"));
    tensor.byte_size = reader.Read<int64_t>("byte size");
    tensor.quant_type = reader.Read<int32_t>("quantisation kind");
    tensor.quant_axis = reader.Read<int32_t>("quantisation axis");
    // Each count is checked against the remaining bytes before its values are read one by one.
    const uint32_t scale_count = reader.Count(sizeof(float), "scale count");
    for (uint32_t i = 0; i < scale_count; ++i) tensor.scales.push_back(reader.Read<float>("scales"));
    const uint32_t zero_point_count = reader.Count(sizeof(int32_t), "zero-point count");
    for (uint32_t i = 0; i < zero_point_count; ++i) tensor.zero_points.push_back(reader.Read<int32_t>("zero points"));
    // The properties record counts in int32.
    if (scale_count > INT32_MAX || zero_point_count > INT32_MAX) {
        ByteReader::Fail(kDnnInvalidModel, "tensor '" + tensor.name + "' has too many quantisation values");
    }
    return tensor;
}

// Each reference is checked against the model's tensor tables. ReadModel reads all three tables
// before any operation, so they are complete by the time this runs.
std::vector<TensorRef> ReadRefs(ByteReader& reader, const Model& model) {
    std::vector<TensorRef> refs;
    const uint32_t count = reader.Count(kRefBytes, "tensor reference count");
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t kind = reader.Read<uint32_t>("tensor reference kind");
        const uint32_t index = reader.Read<uint32_t>("tensor reference index");
        size_t table_size = 0;
        switch (kind) {
            case static_cast<uint32_t>(TensorKind::kInput):
                table_size = model.inputs.size();
                break;
            case static_cast<uint32_t>(TensorKind::kOutput):
                table_size = model.outputs.size();
                break;
            case static_cast<uint32_t>(TensorKind::kScratch):
                table_size = model.scratch.size();
                break;
            default:
                // Fail does not return, so table_size is only used for the three known kinds.
                ByteReader::Fail(kDnnInvalidModel, "tensor reference of unknown kind " + std::to_string(kind));
        }
        if (index >= table_size) {
            ByteReader::Fail(kDnnInvalidModel, "tensor reference to index " + std::to_string(index) +
                                                   " of a table of " + std::to_string(table_size));
        }
        // The cast to TensorKind happens only after kind matched one of the three enumerators.
        refs.push_back(TensorRef{static_cast<TensorKind>(kind), index});
    }
    return refs;
}

// Int and float parameters return right after their 8-byte value. The array kind falls through to
// the code below, and any other kind is refused.
Param ReadParam(ByteReader& reader) {
    Param param;
    param.name = reader.Name("parameter name");
    const uint8_t kind = reader.Read<uint8_t>("parameter kind");
    switch (kind) {
        case static_cast<uint8_t>(Param::Kind::kInt):
            param.kind = Param::Kind::kInt;
            param.int_value = reader.Read<int64_t>("int parameter");
            return param;
        case static_cast<uint8_t>(Param::Kind::kFloat):
            param.kind = Param::Kind::kFloat;
            param.float_value = reader.Read<double>("float parameter");
            return param;
        case static_cast<uint8_t>(Param::Kind::kArray):
            break;
        default:
            ByteReader::Fail(kDnnCorruptFile, "parameter '" + param.name + "' of unknown kind " + std::to_string(kind));
    }
    param.kind = Param::Kind::kArray;
    param.array.element_type = reader.Read<int32_t>("array element type");
    const uint32_t ndim = reader.Read<uint32_t>("array dimension count");
    if (ndim > QZ_DNN_MAX_DIMS) {
        ByteReader::Fail(kDnnInvalidModel,
                         "parameter '" + param.name + "' has " + std::to_string(ndim) + " dimensions");
    }
    // A zero element size is refused, because the data byte count below would then be 0 whatever
    // the shape.
    const uint64_t element_size = static_cast<uint64_t>(ElementSize(param.array.element_type));
    if (element_size == 0) {
        ByteReader::Fail(kDnnInvalidModel, "parameter '" + param.name + "' has element type " +
                                               std::to_string(param.array.element_type) + ", which has no byte size");
    }
    // Byte count = element size times every extent, with overflow remembered across axes while
    // every extent is still read. Example: element size 4 and shape [2, 3] give 24 bytes; no dims
    // gives one element's bytes.
    uint64_t bytes = element_size;
    bool overflow = false;
    for (uint32_t axis = 0; axis < ndim; ++axis) {
        const uint64_t extent = reader.Read<uint64_t>("array shape");
        param.array.shape.push_back(extent);
        overflow = overflow || __builtin_mul_overflow(bytes, extent, &bytes);
    }
    // Checked here so the message names the parameter; Take would refuse the same length with a
    // generic truncation reason.
    if (overflow || bytes > reader.remaining()) {
        ByteReader::Fail(kDnnCorruptFile, "parameter '" + param.name + "' claims more data than the file holds");
    }
    const uint8_t* data = reader.Take(bytes, "array data");
    param.array.bytes.assign(data, data + bytes);
    return param;
}

// Reads the name, description, the three tensor tables (inputs, outputs, scratch) and the
// operations, then runs the operation check, the layout check and the graph rewrite in that order.
// A failure in any of them is rethrown with its status kept and the model name prefixed. Each
// model gets its own WorkspacePool.
std::shared_ptr<Model> ReadModel(ByteReader& reader) {
    auto model = std::make_shared<Model>();
    model->workspaces = std::make_shared<WorkspacePool>();
    model->name = reader.Name("model name");
    model->description = ReadDescription(reader);
    for (auto* table : {&model->inputs, &model->outputs, &model->scratch}) {
        const uint32_t count = reader.Count(kMinTensorBytes, "tensor count");
        // The reserve is bounded, because Count already refused counts the remaining bytes cannot
        // hold.
        table->reserve(count);
        for (uint32_t i = 0; i < count; ++i) table->push_back(ReadTensor(reader));
    }
    const uint32_t op_count = reader.Count(kMinOpBytes, "operation count");
    model->ops.reserve(op_count);
    for (uint32_t i = 0; i < op_count; ++i) {
        Operation op;
        op.name = reader.Name("operation name");
        op.inputs = ReadRefs(reader, *model);
        op.outputs = ReadRefs(reader, *model);
        const uint32_t param_count = reader.Count(kMinParamBytes, "parameter count");
        for (uint32_t p = 0; p < param_count; ++p) op.params.push_back(ReadParam(reader));
        model->ops.push_back(std::move(op));
    }
    try {
        ValidateOperations(*model);
        ValidateLayouts(*model);
        RewriteGraph(*model);
    } catch (const QzmLoadError& error) {
        throw QzmLoadError(error.status(), "model '" + model->name + "': " + error.what());
    }
    return model;
}

}  // namespace

// Reads the magic, version, file description and models, then refuses any bytes left after the
// last model.
ModelFile ParseQzm(const uint8_t* data, size_t size) {
    ByteReader reader(data, size);
    // The length is tested first, so a short buffer is reported as bad magic rather than as a
    // truncated read from Take.
    if (reader.remaining() < sizeof kMagic || std::memcmp(reader.Take(sizeof kMagic, "magic"), kMagic, sizeof kMagic)) {
        ByteReader::Fail(kDnnBadMagic, "not a .qzm file (bad magic)");
    }
    const uint32_t version = reader.Read<uint32_t>("version");
    if (version != kQzmFormatVersion) {
        ByteReader::Fail(kDnnUnsupportedVersion, "format version " + std::to_string(version) + ", this runtime reads " +
                                                     std::to_string(kQzmFormatVersion));
    }
    ModelFile file;
    file.description = ReadDescription(reader);
    const uint32_t model_count = reader.Count(kMinModelBytes, "model count");
    file.models.reserve(model_count);
    for (uint32_t i = 0; i < model_count; ++i) file.models.push_back(ReadModel(reader));
    if (reader.remaining() != 0) {
        ByteReader::Fail(kDnnCorruptFile,
                         std::to_string(reader.remaining()) + " unexpected bytes after the last model");
    }
    return file;
}

// stat runs first so a directory or device gets its own status before fopen is tried. The whole
// file is then read into memory and parsed. The unique_ptr closes the file on every path,
// including throws from Fail.
ModelFile ReadQzmFile(const char* path) {
    struct stat status;
    if (::stat(path, &status) != 0) ByteReader::Fail(kDnnFileOpenFailed, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) ByteReader::Fail(kDnnFileNotRegular, "not a regular file");
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) ByteReader::Fail(kDnnFileOpenFailed, std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    if (std::ferror(file.get())) ByteReader::Fail(kDnnFileReadFailed, std::strerror(errno));
    return ParseQzm(bytes.data(), bytes.size());
}

}  // namespace qz_emulator_dnn
