from revodu.rerod.core_logging cimport init_plog_all_statically_message_only_console_cerr

# Start-up: the numpy C interface, the Python libraries the module works
# through, and the core's logger (error lines only).

cnp.import_array()

import csv
import glob
import os
import re
import select
import socket
import sys
import threading
from enum import Enum
from io import TextIOWrapper
from typing import Callable
from zipfile import PyZipFile, ZipFile
import h5py
import lxml.etree as etree
import numpy as np

init_plog_all_statically_message_only_console_cerr(2)
