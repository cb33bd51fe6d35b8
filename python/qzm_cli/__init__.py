"""qzm: the command-line tool of QZ_QZMRuntime.

    qzm inspect MODEL.qzm            every model, input and output of a model file
    qzm bench MODEL.qzm              latency percentiles and throughput of run()
    qzm run MODEL.qzm --input x=x.npy --output-dir out/
                                     one inference, outputs written as .npy files

Tables and progress bars need rich (pip install 'qz-qzmruntime[cli]'); plots
need matplotlib (pip install 'qz-qzmruntime[plot]').
"""
