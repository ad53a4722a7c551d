"""Pieces shared by the tool's services: remote errors, response parsing, uploads."""
