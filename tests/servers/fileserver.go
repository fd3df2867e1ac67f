// fileserver: Go's net/http FileServer over one folder, for the listing tests.
// Usage: fileserver ADDR ROOT   (e.g. fileserver 127.0.0.1:18110 /tmp/tree)
package main

import (
	"log"
	"net/http"
	"os"
)

func main() {
	if len(os.Args) != 3 {
		log.Fatal("usage: fileserver ADDR ROOT")
	}
	log.Fatal(http.ListenAndServe(os.Args[1], http.FileServer(http.Dir(os.Args[2]))))
}
