"""Console output, run recording, remote job events, learning-rate probing and environment set-up."""
