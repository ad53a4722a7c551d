"""The tool's version, sent with requests so the platform can tell clients apart."""

__version__ = "0.1.0"
