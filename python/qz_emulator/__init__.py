"""The emulated JPU accelerator: its libraries (lib/) and a test control interface."""
