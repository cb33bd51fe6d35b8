/* Model runtime of the JPU accelerator: loads model files, reports model and
 * tensor metadata and builds inference tasks for the task runtime (qzkrt.h).
 *
 * Declarations only. The default build links the emulated accelerator in
 * emulator/; a board build links the maker's library (see README). Every
 * operation but qzDNNGetVersion and qzDNNGetErrorDesc returns an int32
 * status, 0 meaning success. Strings handed out stay owned by the library. */
#ifndef QZ_PLATFORM_QZDNN_H
#define QZ_PLATFORM_QZDNN_H

#include <stdint.h>

#include "qzkrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QZ_DNN_MAX_DIMS 10

typedef void* qzDNNModelSetHandle; /* every model of the files loaded together */
typedef void* qzDNNModelHandle;    /* one model; owned by its model set */
typedef qzKRTTaskHandle qzDNNTaskHandle;

/* Element types; held as 32-bit values in tensor properties. */
#ifdef __cplusplus
enum qzDNNDataType : uint32_t {
#else
enum qzDNNDataType {
#endif
    S4 = 0,
    U4 = 1,
    S8 = 2,
    U8 = 3,
    F16 = 4,
    S16 = 5,
    U16 = 6,
    F32 = 7,
    S32 = 8,
    U32 = 9,
    F64 = 10,
    S64 = 11,
    U64 = 12,
    BOOL8 = 13,
    MAX = 14
};

/* Quantisation kinds. */
#ifdef __cplusplus
enum qzDNNQuantiType : uint32_t {
#else
enum qzDNNQuantiType {
#endif
    NONE = 0,
    SCALE = 1
};

/* One input or output. A negative dims, strides or byteSize entry is dynamic:
 * fixed only by the data of a run. Strides are in bytes. The scale and zero
 * point arrays belong to the library. */
typedef struct qzDNNTensorProperties {
    int32_t dims[QZ_DNN_MAX_DIMS];
    int32_t numDimensions;
    int32_t elementType; /* enum qzDNNDataType */
    int32_t scaleCount;
    float* scaleValues;
    int32_t zeroPointCount;
    int32_t* zeroPointValues;
    int32_t quantType; /* enum qzDNNQuantiType */
    int32_t quantAxis;
    int64_t byteSize;
    int64_t strides[QZ_DNN_MAX_DIMS];
} qzDNNTensorProperties;

/* One tensor handed to an inference task. */
typedef struct qzDNNTensor {
    qzKRTMemBlock memory;
    qzDNNTensorProperties props;
} qzDNNTensor;

/* Description kind that carries a text. */
#define QZ_DNN_DESC_KIND_TEXT 1

int32_t qzDNNInitializeFromFiles(qzDNNModelSetHandle* model_set, const char** paths, int32_t count);
/* names receives an array of *count model names owned by the model set. */
int32_t qzDNNGetModelNameList(const char*** names, int32_t* count, qzDNNModelSetHandle model_set);
int32_t qzDNNGetModelHandle(qzDNNModelHandle* model, qzDNNModelSetHandle model_set, const char* name);
int32_t qzDNNGetInputCount(int32_t* count, qzDNNModelHandle model);
int32_t qzDNNGetOutputCount(int32_t* count, qzDNNModelHandle model);
int32_t qzDNNGetInputName(const char** name, qzDNNModelHandle model, int32_t index);
int32_t qzDNNGetOutputName(const char** name, qzDNNModelHandle model, int32_t index);
int32_t qzDNNGetInputTensorProperties(qzDNNTensorProperties* props, qzDNNModelHandle model, int32_t index);
int32_t qzDNNGetOutputTensorProperties(qzDNNTensorProperties* props, qzDNNModelHandle model, int32_t index);
/* Descriptions: text pointer, byte length, kind. Only kind 1 with a non-null
 * text and a non-zero length carries a text, of exactly length bytes. */
int32_t qzDNNGetInputDesc(const char** text, uint32_t* length, int32_t* kind, qzDNNModelHandle model, int32_t index);
int32_t qzDNNGetOutputDesc(const char** text, uint32_t* length, int32_t* kind, qzDNNModelHandle model, int32_t index);
int32_t qzDNNGetModelDesc(const char** text, uint32_t* length, int32_t* kind, qzDNNModelHandle model);
int32_t qzDNNGetQZMDesc(const char** text, uint32_t* length, int32_t* kind, qzDNNModelSetHandle model_set,
                        uint32_t file_position);
const char* qzDNNGetVersion(void);
/* Builds, but does not run, a task reading the model's inputs and writing its
 * outputs; either pointer may be null for a model without inputs or outputs. */
int32_t qzDNNInferV2(qzDNNTaskHandle* task, qzDNNTensor* outputs, qzDNNTensor* inputs, qzDNNModelHandle model);
int32_t qzDNNGetTaskOutputTensorProperties(qzDNNTensorProperties* props, qzDNNTaskHandle task, int32_t subtask,
                                           int32_t output_index);
int32_t qzDNNRelease(qzDNNModelSetHandle model_set);
const char* qzDNNGetErrorDesc(int32_t status);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QZ_PLATFORM_QZDNN_H */
