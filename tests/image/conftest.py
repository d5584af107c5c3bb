"""The image test reuses the system tests' stores, HTTP client and store readers."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
