"""What qzm runs on: the package's version and the platform (the emulated accelerator or the board's)."""

from importlib import metadata


def package_version() -> str:
    try:
        return metadata.version("qz-qzmruntime")
    except metadata.PackageNotFoundError:
        return "unknown"


def platform() -> str:
    """ "emulated" when this build links the emulated accelerator, "board" when it links the maker's."""
    try:
        import qz_emulator  # noqa: F401 - a board build ships the package without the emulator and refuses it
    except ImportError:
        return "board"
    return "emulated"
