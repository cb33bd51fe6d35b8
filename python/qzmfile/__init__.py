"""Writes and reads .qzm model files."""
