"""The tool's MCP server support."""
