# SPDX-License-Identifier: ISC
"""What the end-to-end tests share beside conftest: where things are (paths), the server
processes (process, simservers for our own servers, realservers for the real ones), and the
pieces of the update and fault tests."""
