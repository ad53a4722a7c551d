#include "brackel.hpp"
namespace brackel {
void register_service_class(nb::module_ &) {}
void register_output_functions(nb::module_ &) {}
void register_document_functions(nb::module_ &) {}
void register_dataset_functions(nb::module_ &) {}
void register_enrichment_functions(nb::module_ &) {}
}
