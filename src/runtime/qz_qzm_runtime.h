// The runtime class: one set of model files loaded together, its metadata
// catalogue, each model's scheduling settings, and inference on numpy arrays.
//
// Member functions are defined by behaviour, one file each:
//   runtime/model_loading.cpp       constructors, destructor, loading sequence, version, names
//   runtime/catalogue.cpp           tensor and description loaders, catalogue accessors
//   runtime/element_types.cpp       numpy formats and element sizes
//   runtime/scheduling.cpp          scheduling setters and the core mask
//   pipeline/run_resolution.cpp     run forms, model-name option, request validation, run guard
//   pipeline/input_staging.cpp      input checks and copies into accelerator memory
//   pipeline/output_tensors.cpp     output memory and result arrays
//   pipeline/inference_execution.cpp  worker threads, tasks, freeing tensor memory
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qzdnn.h"
#include "qzkrt.h"
#include "run_types.h"
#include "runtime_types.h"

// Size in bytes of one element; std::runtime_error outside S8..BOOL8.
int get_element_size(int type);

// Copies a dense row-major source into dst laid out with byte strides (the
// innermost axis packed). Returns -1, after a line on standard error, when a
// pointer is null; 0 otherwise.
int add_padding(void* dst, const void* src, unsigned int ndim, const unsigned int* dims, const long* strides,
                unsigned int element_size);
void add_padding_core(void* dst, const void* src, unsigned int ndim, const unsigned int* dims, const long* strides,
                      unsigned int element_size);

class QZ_QZMRuntime {
public:
    explicit QZ_QZMRuntime(const std::string& model_file);
    explicit QZ_QZMRuntime(const std::vector<std::string>& model_files);
    ~QZ_QZMRuntime();
    QZ_QZMRuntime(const QZ_QZMRuntime&) = delete;
    QZ_QZMRuntime& operator=(const QZ_QZMRuntime&) = delete;

    // Loading.
    void LoadParameters(const std::vector<std::string>& model_files);
    void LoadModelNameListAndCount();
    void LoadModelHandles();
    void LoadInputInfo();
    void LoadOutputInfo();
    void LoadModelDesc();
    void LoadQZMDesc(const std::vector<std::string>& model_files);
    void InitSchedParam(SchedParam& param);
    void InitSchedParamMapWithModels(std::unordered_map<std::string, SchedParam>& sched_map,
                                     const std::vector<std::string>& names);

    static std::string GetVersion();
    std::vector<std::string> GetModelNames();
    int GetModelCount();

    // Catalogue accessors: each returns a fresh copy.
    PerModel<int32_t> GetInputCounts();
    PerModel<std::vector<std::string>> GetInputNames();
    PerTensor<std::string> GetInputDescs();
    PerTensor<std::vector<int32_t>> GetInputShapes();
    PerTensor<qzDNNDataType> GetInputDtpyes();
    PerTensor<QuantParams> GetInputQuants();
    PerTensor<std::vector<int64_t>> GetInputStrides();
    PerModel<int32_t> GetOutputCounts();
    PerModel<std::vector<std::string>> GetOutputNames();
    PerTensor<std::string> GetOutputDescs();
    PerTensor<std::vector<int32_t>> GetOutputShapes();
    PerTensor<qzDNNDataType> GetOutputDtpyes();
    PerTensor<QuantParams> GetOutputQuants();
    PerTensor<std::vector<int64_t>> GetOutputStrides();
    PerModel<std::string> GetModelDescs();
    PerModel<std::string> GetQZMDescs();

    // Element types.
    std::string QzDNNTypeToNumpyFormat(int type);

    // Scheduling.
    void SetModelPriorities(const std::unordered_map<std::string, int32_t>& priorities);
    void SetModelJpuCores(const std::unordered_map<std::string, std::vector<int32_t>>& jpu_cores);
    void SetCustomIds(const std::unordered_map<std::string, int64_t>& custom_ids);
    void SetDeviceIds(const std::unordered_map<std::string, uint32_t>& device_ids);
    void SetSchedulingParams(const std::optional<std::unordered_map<std::string, int32_t>>& priorities,
                             const std::optional<std::unordered_map<std::string, std::vector<int32_t>>>& jpu_cores,
                             const std::optional<std::unordered_map<std::string, int64_t>>& custom_ids,
                             const std::optional<std::unordered_map<std::string, uint32_t>>& device_ids);
    std::unordered_map<std::string, SchedParam> GetModelSchedParams();
    uint64_t GetJPUCoreMaskForModel(const std::string& model_name, const std::vector<int32_t>& jpu_cores);

    // Run resolution.
    RunResult RunSingleInput(const pybind11::array& input_tensor, const RunOptions& extra_args);
    // The same with the model_name option given as its text (null: absent),
    // for callers that hold no options map.
    RunResult RunSingleInput(const pybind11::array& input_tensor, const std::string_view* model_name);
    RunResult RunInputDict(const InputArrayMap& input_tensors, const RunOptions& extra_args);
    // The same, taking over the map instead of copying it.
    RunResult RunInputDict(InputArrayMap&& input_tensors, const RunOptions& extra_args);
    RunResult RunMultiModel(RunRequest& multi_input_tensors, const RunOptions& extra_args);
    std::string ParseAndValidateModelName(const RunOptions& extra_args, const std::vector<std::string>& loaded_models);
    void ValidateRunInputs(const RunRequest& multi_input_tensors, const std::vector<std::string>& loaded_models,
                           const PerModel<std::vector<std::string>>& model_input_names);
    void MatchModelName(RunRequest& multi_input_tensors, const RunOptions& extra_args);

    // Input staging.
    void PrepareInputTensor(const std::string& model_name, TensorList& tensors, InputArrayMap& inputs);
    void CheckInputDtype(const std::string& model_name, const std::string& input_name, int element_type,
                         const pybind11::array& array);
    void CheckInputDims(const std::string& model_name, const std::string& input_name, qzDNNTensorProperties& props,
                        const pybind11::array& array);
    void ResolveDynamicStrides(qzDNNTensorProperties& props);
    void CopyInputToTensor(const std::string& model_name, const std::string& input_name, qzDNNTensor& tensor,
                           const pybind11::array& array);

    // Outputs.
    int PrepareOutputTensor(std::string model_name, TensorList& tensors);
    void CollectOutputArrays(const std::string& model_name, OutputArrayMap& outputs, TensorList& tensors);

    // Execution.
    RunResult RunInference(RunRequest& request);
    void LaunchInferenceTasks(PerModel<TensorList>& input_tensors, PerModel<TensorList>& output_tensors);
    void InferSingleModel(const std::string& model_name, qzDNNModelHandle& model_handle, TensorList& inputs,
                          TensorList& outputs);
    void FreeTensorMem(TensorList& tensors);
    // Body of one model's worker thread; its argument is the worker's slot.
    static void RunWorker(void* slot);

    bool IsRunInUse() const { return run_in_use.load(std::memory_order_acquire); }

private:
    std::atomic<bool> run_in_use{false};
    qzDNNModelSetHandle model_set_handle = nullptr;
    std::unordered_map<std::string, qzDNNModelHandle> model_handles;
    std::vector<std::string> model_names;
    int32_t model_count = 0;

    PerModel<int32_t> input_counts;
    PerModel<std::vector<std::string>> input_names;
    PerTensor<std::string> input_descs;
    PerTensor<std::vector<int32_t>> input_shapes;
    PerTensor<qzDNNDataType> input_dtypes;
    PerTensor<QuantParams> input_quants;
    PerTensor<std::vector<int64_t>> input_strides;

    PerModel<int32_t> output_counts;
    PerModel<std::vector<std::string>> output_names;
    PerTensor<std::string> output_descs;
    PerTensor<qzDNNTensorProperties> output_props;
    PerTensor<std::vector<int32_t>> output_shapes;
    PerTensor<qzDNNDataType> output_dtypes;
    PerTensor<QuantParams> output_quants;
    PerTensor<std::vector<int64_t>> output_strides;

    PerModel<std::string> model_descs;
    PerModel<std::string> qzm_descs;
    std::unordered_map<std::string, SchedParam> sched_params;

    bool names_loaded = false;
    bool handles_loaded = false;
};
