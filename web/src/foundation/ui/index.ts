export { Button, buttonVariants, type ButtonProps } from './button';
export { Input, TextArea } from './input';
export { Switch } from './switch';
export { Tooltip, TooltipDismissals, TooltipProvider } from './tooltip';
export { Popover, PopoverAnchor, PopoverContent, PopoverTrigger } from './popover';
export { Dialog, DialogClose, DialogContent, DialogDescription, DialogFooter, DialogTitle, DialogTrigger } from './dialog';
export {
  DropdownMenu, DropdownMenuCheckboxItem, DropdownMenuContent, DropdownMenuItem, DropdownMenuSeparator,
  DropdownMenuSub, DropdownMenuSubContent, DropdownMenuSubTrigger, DropdownMenuTrigger,
} from './dropdown-menu';
export { BrandMark } from './brand-mark';
export { Toaster, showError, showSuccess, type Undo } from './toast';
