"""Fixtures shared by the emulator's own tests."""

import pytest
from krt_ctypes import Tasks


@pytest.fixture
def tasks():
    """Tasks made through the task runtime's C interface; whatever a test leaves is released after it."""
    created = Tasks()
    yield created
    created.close()
