"""The emulated JPU accelerator: its libraries (lib/) and a test control interface.

Only an emulator build of QZ_QZMRuntime ships the emulator; in a board build
this package is installed without it, and importing it says so.
"""

try:
    from ._build import PLATFORM
except ModuleNotFoundError:  # a source checkout: only an installed build records its platform
    PLATFORM = "emulator"

if PLATFORM != "emulator":
    raise ImportError(
        "qz_emulator is not part of this build: QZ_QZMRuntime was built for the board's accelerator "
        f"libraries (QZ_PLATFORM={PLATFORM}) and ships no emulator; install an emulator build to use it"
    )
