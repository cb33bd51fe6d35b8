"""What the ONNX importer raises. Importable without the onnx package."""

ONNX_MISSING_MESSAGE = "the ONNX importer needs the onnx package: pip install qz-qzmruntime[onnx]"


class OnnxImportError(ValueError):
    """An ONNX model the emulated accelerator cannot run exactly: one message naming the node, its operator
    and what is not supported (attribute, value, element type, opset), or why the file cannot be read."""
