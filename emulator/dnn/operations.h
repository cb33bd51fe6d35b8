// The computation of a model: checking its operations when the file is
// loaded, and running them on the CPU when a task runs.
#ifndef QZ_EMULATOR_DNN_OPERATIONS_H
#define QZ_EMULATOR_DNN_OPERATIONS_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "qzdnn.h"
#include "qzm_model.h"

namespace qz_emulator_dnn {

// Decodes an operation's name and parameters and checks everything about it
// that the model's tensors fix before any run (tensor references, element
// types, static counts, quantisation). Throws QzmLoadError (invalid model).
void ValidateOperations(Model& model);

// Why a tensor's quantisation cannot drive quantize or dequantize, or "" if
// it can: kind SCALE, one scale (per tensor) or one per index of the
// quantisation axis, and zero points numbering 0, 1 or as many as the
// scales. run_dims, when given, are the tensor's dims in a run.
std::string QuantisationProblem(const TensorInfo& tensor, const std::vector<int64_t>* run_dims);

// Why out cannot hold what an operation makes of in, or "" if it can: out
// must have in_count / divisor * multiplier elements (divisor dividing
// in_count). One rule for the load-time and the run-time checks.
std::string CountMismatch(const std::string& in_name, uint64_t in_count, const std::string& out_name,
                          uint64_t out_count, uint64_t divisor, uint64_t multiplier);

// An operation that meets tensors it cannot work on while running.
class TaskFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs the model's operations in order on the task's tensors: the records
// handed to qzDNNInferV2 (dims completed), whose memory is reached through
// the accelerator's view. Throws TaskFailure.
void ExecuteModel(const Model& model, const std::vector<qzDNNTensor>& inputs, const std::vector<qzDNNTensor>& outputs);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_OPERATIONS_H
