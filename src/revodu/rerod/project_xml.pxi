# Reading project.xml: one parser for every reader of a project document
# (ProjectCalibration, ProjectFile and through it ZofDataSetReader).

cdef Py_ssize_t _PROJECT_XML_CHUNK = 1 << 16


cdef _parse_project_document(stream):
    # The document comes from a file anyone may have written. It is fed to
    # the parser in chunks, so that lxml's own limits (text node and lookup
    # sizes, tree depth: huge_tree off) stop a hostile document long before
    # it is all in memory; entities are kept as references (no file or
    # network reads, no expansion).
    parser = etree.XMLParser(remove_blank_text=True, resolve_entities=False,
                             no_network=True, huge_tree=False)
    while True:
        chunk = stream.read(_PROJECT_XML_CHUNK)
        if not chunk:
            break
        parser.feed(chunk)
    root = parser.close()
    # A save writes its own document type and so drops the declarations of
    # the entities a loaded document refers to: the container written would
    # not load again. Such documents are refused as a whole.
    dtd = root.getroottree().docinfo.internalDTD
    if (dtd is not None and next(dtd.iterentities(), None) is not None) or \
            next(root.iter(etree.Entity), None) is not None:
        raise ValueError("project.xml declares or refers to DTD entities, "
                         "which project files do not support.")
    return root


cdef _read_project_xml(container):
    # The root of the member project.xml of an open zip archive.
    with container.open("project.xml", "r") as member:
        return _parse_project_document(member)
